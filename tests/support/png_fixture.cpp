/*
 * Builds PNG files in memory with libpng and edits finished ones chunk by chunk. makePng checks
 * the options, encode paints synthetic rows and lets libpng's callbacks append the file to a
 * WriteState, and padTo inserts one more chunk when an exact size is wanted. The functions that
 * damage a chunk find it through pngChunks and change bytes in a copy, so the caller's data stays
 * as it was. Failures come back as Result errors; those raised inside libpng while writing arrive
 * by a longjmp that ends in writeImage.
 */
#include "support/png_fixture.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <string>
#include <utility>
#include <vector>

namespace mervik::test {
namespace {

constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Each shifted byte is widened to 32 bits first, so a top byte of 0x80 or more never lands in the
// sign bit of an int.
std::uint32_t readBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void writeBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The CRC of a chunk covers its type and data.
std::uint32_t chunkCrc(const std::uint8_t* typeAndData, std::size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    // zlib takes the length as uInt, which can be narrower than size_t, so long input goes in
    // steps of at most 1 GiB, each continuing from the CRC so far.
    auto step = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, typeAndData, step);
    typeAndData += step;
    size -= step;
  }
  return static_cast<std::uint32_t>(crc);
}

// Hashes seed and position without running state, so the same options give the same image every
// time.
std::uint8_t noiseByte(std::uint32_t seed, std::uint64_t index) {
  std::uint64_t z = (std::uint64_t{seed} << 40) ^ index ^ 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<std::uint8_t>(z ^ (z >> 31));
}

// A palette image has one channel because its sample is an index, not a colour.
int channelCount(PngColor color) {
  switch (color) {
    case PngColor::GrayAlpha: return 2;
    case PngColor::Rgb: return 3;
    case PngColor::Rgba: return 4;
    case PngColor::Gray:
    case PngColor::Palette: return 1;
  }
  return 1;
}

int libpngColorType(PngColor color) {
  switch (color) {
    case PngColor::Gray: return PNG_COLOR_TYPE_GRAY;
    case PngColor::GrayAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PngColor::Rgb: return PNG_COLOR_TYPE_RGB;
    case PngColor::Rgba: return PNG_COLOR_TYPE_RGBA;
    case PngColor::Palette: return PNG_COLOR_TYPE_PALETTE;
  }
  return PNG_COLOR_TYPE_RGB;
}

// Checked before encode so that the caller gets a message naming the depth, before any pixel
// memory is allocated.
bool depthAllowed(PngColor color, int depth) {
  switch (color) {
    case PngColor::Gray: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case PngColor::Palette: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case PngColor::GrayAlpha:
    case PngColor::Rgb:
    case PngColor::Rgba: return depth == 8 || depth == 16;
  }
  return false;
}

std::uint8_t sample8(const PngOptions& o, std::uint32_t x, std::uint32_t y, int channel) {
  switch (o.pattern) {
    case PngPattern::Gradient: return static_cast<std::uint8_t>(x + y + 85u * static_cast<unsigned>(channel));
    case PngPattern::Noise:
      // Four index slots per pixel fit the largest channel count, so no two samples share an
      // index: at width 16, x = 1, y = 2, channel 2 gives (2 * 16 + 1) * 4 + 2 = 134.
      return noiseByte(o.seed, (std::uint64_t{y} * o.width + x) * 4 + static_cast<unsigned>(channel));
    case PngPattern::Solid: return static_cast<std::uint8_t>(0x80 + 0x20 * channel);
  }
  return 0;
}

// Rows packed as libpng takes them: samples of `bitDepth` bits, most significant first, 16-bit
// samples big-endian.
Bytes pixelRows(const PngOptions& o, std::size_t rowBytes) {
  const int channels = channelCount(o.color);
  Bytes pixels(rowBytes * o.height, 0);
  for (std::uint32_t y = 0; y < o.height; ++y) {
    std::uint8_t* row = pixels.data() + rowBytes * y;
    // Restarting at bit 0 puts each row on a byte boundary; spare bits at the end of a row stay
    // zero.
    std::size_t bit = 0;
    for (std::uint32_t x = 0; x < o.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        std::uint8_t v = sample8(o, x, y, c);
        if (o.bitDepth == 16) {
          row[bit / 8] = v;
          row[bit / 8 + 1] = v;  // v * 257
        } else if (o.bitDepth == 8) {
          row[bit / 8] = v;
        } else {
          // Keeps the top bits of the sample and ORs them into the zeroed byte. At depth 2, v =
          // 0xc0 becomes 3; at bit 4 of its byte it moves left by 8 - 2 - 4 = 2 and sets 0x0c.
          auto value = static_cast<unsigned>(v >> (8 - o.bitDepth));
          row[bit / 8] |= static_cast<std::uint8_t>(value << (8 - o.bitDepth - static_cast<int>(bit % 8)));
        }
        bit += static_cast<std::size_t>(o.bitDepth);
      }
    }
  }
  return pixels;
}

// Reached by the callbacks through both the I/O pointer and the error pointer. It lives in
// encode's frame, so the message survives the jump out of libpng.
struct WriteState {
  Bytes out;
  std::string error;
};

void onWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  state->out.insert(state->out.end(), data, data + size);
}

// Needed although there is nothing to flush: without a flush function libpng falls back to one
// that treats the I/O pointer as a FILE.
void onFlush(png_structp) {}

// libpng does not allow an error handler to return, so this stores the message and then jumps to
// the setjmp in writeImage.
[[noreturn]] void onError(png_structp png, png_const_charp message) {
  static_cast<WriteState*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Kept apart so that nothing with a destructor lives in the frame that setjmp returns to twice.
bool writeImage(png_structp png, png_infop info, const PngOptions& o, png_bytepp rows,
                const std::vector<png_color>& palette, WriteState& state) {
  // Has to precede the other libpng calls here: an error in one of them resumes at this line and
  // makes the function return false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &state, onWrite, onFlush);
  png_set_IHDR(png, info, o.width, o.height, o.bitDepth, libpngColorType(o.color),
               o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_write_info(png, info);
  // png_write_image runs the Adam7 passes itself, so the rows are full-width whether or not the
  // image is interlaced.
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

Result<Bytes> encode(const PngOptions& o) {
  const std::size_t rowBits = std::size_t{o.width} * static_cast<std::size_t>(channelCount(o.color)) *
                              static_cast<std::size_t>(o.bitDepth);
  // Rounds up to whole bytes: ten 1-bit grey pixels take (10 + 7) / 8 = 2 bytes.
  const std::size_t rowBytes = (rowBits + 7) / 8;
  Bytes pixels = pixelRows(o, rowBytes);
  std::vector<png_bytep> rows(o.height);
  // These pointers lead into pixels, which must not be resized until the image is written.
  for (std::uint32_t y = 0; y < o.height; ++y) rows[y] = pixels.data() + rowBytes * y;

  std::vector<png_color> palette;
  if (o.color == PngColor::Palette) {
    // One entry for each value the depth can hold, so no index from pixelRows falls outside the
    // palette.
    palette.resize(std::size_t{1} << o.bitDepth);
    for (std::size_t i = 0; i < palette.size(); ++i) {
      palette[i] = {static_cast<png_byte>(i * 37), static_cast<png_byte>(i * 91 + 17),
                    static_cast<png_byte>(i * 151 + 101)};
    }
  }

  WriteState state;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, onError, onWarning);
  if (png == nullptr) return fail("png fixture: cannot create the libpng writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail("png fixture: cannot create the libpng info");
  }
  bool ok = writeImage(png, info, o, rows.data(), palette, state);
  png_destroy_write_struct(&png, &info);
  if (!ok) return fail("png fixture: libpng: " + state.error);
  return std::move(state.out);
}

// The type must be exactly four characters, since the data is placed at offset 8 whatever its
// length.
Bytes chunk(std::string_view type, ByteView data) {
  Bytes out(kChunkOverhead + data.size());
  writeBe32(out.data(), static_cast<std::uint32_t>(data.size()));
  std::copy(type.begin(), type.end(), out.begin() + 4);
  std::copy(data.begin(), data.end(), out.begin() + 8);
  writeBe32(out.data() + 8 + data.size(), chunkCrc(out.data() + 4, 4 + data.size()));
  return out;
}

// Reaches the size with a single chunk. For a 100-byte image, 112 gives an empty private chunk and
// 111 fails; text padding needs at least 120, to hold the keyword and its NUL.
Result<Bytes> padTo(Bytes png, std::size_t size, PngPadding padding) {
  if (size == png.size()) return png;
  const std::string_view keyword = "Comment";
  const std::size_t minimum = kChunkOverhead + (padding == PngPadding::Text ? keyword.size() + 1 : 0);
  if (size < png.size() + minimum) {
    return fail("png fixture: " + std::to_string(size) + " bytes cannot hold the image (" +
                std::to_string(png.size()) + " bytes) and a padding chunk of at least " +
                std::to_string(minimum) + " bytes");
  }
  const std::size_t dataSize = size - png.size() - kChunkOverhead;
  if (dataSize > 0x7fffffffu) return fail("png fixture: the padding chunk would be too long");
  Bytes data(dataSize, 0);
  Bytes padChunk;
  if (padding == PngPadding::Text) {
    std::copy(keyword.begin(), keyword.end(), data.begin());
    // Filling starts one past the keyword, so the zero already there stays as the separator
    // between keyword and text.
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(keyword.size()) + 1, data.end(), 'x');
    padChunk = chunk("tEXt", data);
  } else {
    padChunk = chunk("zzPd", data);
  }
  auto chunks = pngChunks(png);
  if (!chunks || chunks->empty() || chunks->back().type != "IEND") return fail("png fixture: libpng wrote no IEND");
  png.insert(png.begin() + static_cast<std::ptrdiff_t>(chunks->back().offset), padChunk.begin(), padChunk.end());
  return png;
}

Result<PngChunk> findChunk(ByteView png, std::string_view type) {
  auto chunks = pngChunks(png);
  if (!chunks) return fail(chunks.error());
  for (const auto& c : *chunks) {
    if (c.type == type) return c;
  }
  return fail("png fixture: no " + std::string(type) + " chunk");
}

}  // namespace

Result<Bytes> makePng(const PngOptions& options) {
  if (options.width == 0 || options.height == 0) return fail("png fixture: the image must not be empty");
  if (!depthAllowed(options.color, options.bitDepth)) {
    return fail("png fixture: bit depth " + std::to_string(options.bitDepth) + " does not go with this colour type");
  }
  auto png = encode(options);
  if (!png || !options.exactSize) return png;
  return padTo(std::move(*png), *options.exactSize, options.padding);
}

Result<std::vector<PngChunk>> pngChunks(ByteView png) {
  if (png.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return fail("png fixture: not a PNG signature");
  }
  std::vector<PngChunk> chunks;
  std::size_t offset = sizeof kSignature;
  while (offset < png.size()) {
    // offset never passes the end, so this subtraction cannot wrap; the check must come before the
    // length and type are read.
    if (png.size() - offset < kChunkOverhead) return fail("png fixture: a chunk header runs past the end");
    PngChunk c;
    c.offset = offset;
    c.length = readBe32(png.data() + offset);
    c.type.assign(reinterpret_cast<const char*>(png.data() + offset + 4), 4);
    if (png.size() - offset - kChunkOverhead < c.length) return fail("png fixture: chunk " + c.type + " runs past the end");
    offset += kChunkOverhead + c.length;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

Bytes pngTruncated(ByteView png, std::size_t size) {
  return Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(std::min(size, png.size())));
}

Result<Bytes> pngWithBadCrc(ByteView png, std::string_view chunkType) {
  auto c = findChunk(png, chunkType);
  if (!c) return fail(c.error());
  Bytes out(png.begin(), png.end());
  // pngChunks has checked that the whole chunk lies inside the file, so these four bytes exist.
  // Inverting them guarantees a mismatch if the CRC was right.
  std::uint8_t* crc = out.data() + c->offset + 8 + c->length;
  writeBe32(crc, ~readBe32(crc));
  return out;
}

Result<Bytes> pngWithFlippedIdatByte(ByteView png, bool recomputeCrc) {
  auto c = findChunk(png, "IDAT");
  if (!c) return fail(c.error());
  // With no data, the middle byte computed below would be the first byte of the CRC.
  if (c->length == 0) return fail("png fixture: the first IDAT is empty");
  Bytes out(png.begin(), png.end());
  out[c->offset + 8 + c->length / 2] ^= 0xff;
  if (recomputeCrc) writeBe32(out.data() + c->offset + 8 + c->length, chunkCrc(out.data() + c->offset + 4, 4 + c->length));
  return out;
}

}  // namespace mervik::test
