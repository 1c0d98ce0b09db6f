/*
 * Builds GIF files in memory from a description of canvas, palettes and frames, and can leave
 * chosen frames with incomplete pixel data. The options are checked first, because the encoding
 * step relies on usable palettes and matching pixel counts. giflib then writes an intact file
 * through a callback that appends to a byte buffer. Damage comes last: the finished bytes are
 * parsed again to find the compressed data of each image, and the marked frames get a shorter
 * chain in its place. Frames and parsed images are matched purely by position.
 */
#include "support/gif_fixture.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <string>
#include <utility>

namespace mervik::test {
namespace {

constexpr std::uint8_t kExtensionIntroducer = 0x21;
constexpr std::uint8_t kImageSeparator = 0x2c;
constexpr std::uint8_t kTrailer = 0x3b;

// Keeps no state: the same seed and index give the same byte, so a noise frame is reproducible.
std::uint8_t noiseByte(std::uint32_t seed, std::uint64_t index) {
  std::uint64_t z = (std::uint64_t{seed} << 40) ^ index ^ 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<std::uint8_t>(z ^ (z >> 31));
}

// n & (n - 1) clears the lowest set bit, so it is zero just for powers of two: 8 & 7 is 0, but 6 &
// 5 is 4.
bool validPaletteSize(std::size_t n) { return n >= 2 && n <= 256 && (n & (n - 1)) == 0; }

// Owns a giflib colour map. An empty palette leaves the pointer null, which giflib takes as "write
// no table". Copying is deleted because two owners would free the same map.
struct ColorMap {
  ColorMapObject* map = nullptr;
  explicit ColorMap(const std::vector<GifColor>& colors) {
    if (colors.empty()) return;
    std::vector<GifColorType> raw;
    for (const auto& c : colors) raw.push_back({c.r, c.g, c.b});
    map = GifMakeMapObject(static_cast<int>(raw.size()), raw.data());
  }
  ~ColorMap() { GifFreeMapObject(map); }
  ColorMap(const ColorMap&) = delete;
  ColorMap& operator=(const ColorMap&) = delete;
};

// giflib compares the returned count with the size it passed and treats a difference as a write
// error.
int onOutput(GifFileType* gif, const GifByteType* data, int size) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + size);
  return size;
}

// Rows in the order the file stores them: as they are, or in the four interlace passes.
std::vector<std::uint16_t> rowOrder(std::uint16_t height, bool interlaced) {
  std::vector<std::uint16_t> order;
  if (!interlaced) {
    for (std::uint16_t y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  // giflib does not reorder rows itself. For a height of 10 the passes give 0 8, then 4, then 2 6,
  // then 1 3 5 7 9.
  constexpr int kStart[] = {0, 4, 2, 1};
  constexpr int kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    // y is an int because a 16-bit counter could wrap on the last step of a very tall image and
    // never reach the height.
    for (int y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(static_cast<std::uint16_t>(y));
  }
  return order;
}

// Explicit pixels win over the pattern. Otherwise indices are made row by row and reduced modulo
// `colors`, which must not be zero; makeGif ensures that by rejecting frames without a palette.
// Solid can use index 1 because a valid palette has at least two entries.
std::vector<std::uint8_t> framePixels(const GifFrame& f, std::uint16_t w, std::uint16_t h, std::size_t colors) {
  if (!f.pixels.empty()) return f.pixels;
  std::vector<std::uint8_t> out(std::size_t{w} * h);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t x = i % w;
    std::size_t y = i / w;
    switch (f.pattern) {
      case GifPattern::Gradient: out[i] = static_cast<std::uint8_t>((x + y) % colors); break;
      case GifPattern::Noise: out[i] = static_cast<std::uint8_t>(noiseByte(f.seed, i) % colors); break;
      case GifPattern::Solid: out[i] = 1; break;
    }
  }
  return out;
}

std::string gifError(int code) {
  const char* text = GifErrorString(code);
  return "gif fixture: giflib: " + std::string(text != nullptr ? text : "unknown error");
}

Result<Bytes> encode(const GifOptions& o) {
  ColorMap global(o.globalPalette);
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, onOutput, &error);
  if (gif == nullptr) return fail(gifError(error));
  // Must precede the screen descriptor, since that call writes the version header; the extensions
  // below belong to GIF89a.
  EGifSetGifVersion(gif, true);

  // The error code is read before closing because closing releases `gif`. The result of the close
  // is ignored so that the first failure is the one reported.
  auto abandon = [&]() {
    int code = gif->Error;
    int ignored = 0;
    EGifCloseFile(gif, &ignored);
    return fail(gifError(code));
  };

  if (EGifPutScreenDesc(gif, o.width, o.height, 8, 0, global.map) == GIF_ERROR) return abandon();
  if (o.loopCount) {
    const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    // The loop count is stored low byte first: 300 becomes 0x2c, 0x01.
    const GifByteType loop[] = {1, static_cast<GifByteType>(*o.loopCount & 0xff), static_cast<GifByteType>(*o.loopCount >> 8)};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, sizeof app, app) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, sizeof loop, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR) {
      return abandon();
    }
  }

  for (const auto& f : o.frames) {
    // Zero means the canvas size, for each dimension separately. makeGif uses the same fallback to
    // check pixel counts, so the two must stay in step.
    const std::uint16_t w = f.width != 0 ? f.width : o.width;
    const std::uint16_t h = f.height != 0 ? f.height : o.height;
    const std::size_t colors = f.localPalette.empty() ? o.globalPalette.size() : f.localPalette.size();

    GraphicsControlBlock gcb{};
    gcb.DisposalMode = static_cast<int>(f.disposal);
    gcb.UserInputFlag = false;
    gcb.DelayTime = f.delayCs;
    gcb.TransparentColor = f.transparentIndex ? *f.transparentIndex : NO_TRANSPARENT_COLOR;
    GifByteType gce[4];
    EGifGCBToExtension(&gcb, gce);
    // A graphics control extension applies to the image that follows it, so it goes out before the
    // image descriptor.
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof gce, gce) == GIF_ERROR) return abandon();

    ColorMap local(f.localPalette);
    if (EGifPutImageDesc(gif, f.left, f.top, w, h, f.interlaced, local.map) == GIF_ERROR) return abandon();
    // giflib masks the indices of a row in place, so each row is handed over as a copy.
    const std::vector<std::uint8_t> pixels = framePixels(f, w, h, colors);
    std::vector<GifPixelType> row(w);
    for (std::uint16_t y : rowOrder(h, f.interlaced)) {
      std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * w), w, row.begin());
      if (EGifPutLine(gif, row.data(), w) == GIF_ERROR) return abandon();
    }
    // Workaround: giflib 5.2.1 drops (and leaks) its copy of a local palette when the next frame
    // has none; releasing it after each frame is also right for the versions that fixed this.
    GifFreeMapObject(gif->Image.ColorMap);
    // Without this, giflib would free the same map again later.
    gif->Image.ColorMap = nullptr;
  }
  // Closing writes the trailer, so `out` is complete only after this call.
  if (EGifCloseFile(gif, &error) == GIF_ERROR) return fail(gifError(error));
  return out;
}

// Skips a chain of data sub-blocks starting at `pos`; gives the offset just past its terminator.
Result<std::size_t> skipSubBlocks(ByteView gif, std::size_t pos) {
  // Each sub-block is a length byte plus that many bytes, and length zero ends the chain. For 02
  // aa bb 00 at offset 0, pos goes to 3, then 4, which is returned. A length reaching past the end
  // stops the loop and gives the error.
  while (pos < gif.size()) {
    std::size_t size = gif[pos];
    pos += 1 + size;
    if (size == 0) return pos;
  }
  return fail("gif fixture: a sub-block chain runs past the end");
}

// For each image in the file, the range from its first LZW sub-block to just past the chain's
// terminator.
Result<std::vector<std::pair<std::size_t, std::size_t>>> lzwRanges(ByteView gif) {
  auto tableSize = [](std::uint8_t packed) -> std::size_t {
    // Bit 7 marks a table and the low three bits give its size, at three bytes per colour: 0x81
    // means 4 colours, 3 << 2 = 12 bytes.
    return (packed & 0x80) != 0 ? std::size_t{3} << ((packed & 7) + 1) : 0;
  };
  if (gif.size() < 13) return fail("gif fixture: no screen descriptor");
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // The 6-byte header and 7-byte screen descriptor come first; the latter's packed field is at
  // offset 10.
  std::size_t pos = 13 + tableSize(gif[10]);
  while (pos < gif.size() && gif[pos] != kTrailer) {
    if (gif[pos] == kExtensionIntroducer) {
      // Past the introducer and label, an extension is an ordinary sub-block chain.
      auto next = skipSubBlocks(gif, pos + 2);
      if (!next) return fail(next.error());
      pos = *next;
    } else if (gif[pos] == kImageSeparator && pos + 10 < gif.size()) {
      // The packed field is read at the old `pos`. With a 12-byte local table this advances 23
      // bytes. The minimum code size stays outside the range, so it survives a cut.
      pos += 10 + tableSize(gif[pos + 9]) + 1;  // descriptor, local table, LZW minimum code size
      auto next = skipSubBlocks(gif, pos);
      if (!next) return fail(next.error());
      ranges.emplace_back(pos, *next);
      pos = *next;
    } else {
      return fail("gif fixture: unexpected block in giflib's output");
    }
  }
  return ranges;
}

// Joins the payloads, keeps the first half and splits it into sub-blocks again, so the chain stays
// well formed and later blocks can still be found. 600 data bytes become 300, stored as blocks of
// 255 and 45 plus the terminator. Fewer than six bytes leave the terminator alone.
Bytes cutLzw(ByteView chain) {
  Bytes data;
  for (std::size_t pos = 0; pos < chain.size() && chain[pos] != 0; pos += 1 + chain[pos]) {
    data.insert(data.end(), chain.begin() + static_cast<std::ptrdiff_t>(pos) + 1,
                chain.begin() + static_cast<std::ptrdiff_t>(pos) + 1 + chain[pos]);
  }
  // The end-of-information code and the padding after it take 19 bits at most, so dropping the
  // second half of six bytes or more (24 bits at least) always cuts into the last pixel code.
  data.resize(data.size() >= 6 ? data.size() / 2 : 0);
  Bytes blocks;
  for (std::size_t pos = 0; pos < data.size(); pos += 255) {
    std::size_t n = std::min<std::size_t>(255, data.size() - pos);
    blocks.push_back(static_cast<std::uint8_t>(n));
    blocks.insert(blocks.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                  data.begin() + static_cast<std::ptrdiff_t>(pos + n));
  }
  blocks.push_back(0);
  return blocks;
}

}  // namespace

// The casts keep the low byte: index 5 gives 276, 514 and 1036, stored as 20, 2 and 12. Colours
// repeat after 256 entries.
std::vector<GifColor> gifPalette(std::size_t count) {
  std::vector<GifColor> colors(count);
  for (std::size_t i = 0; i < count; ++i) {
    // 53 is odd, so the red values alone already differ for all 256 indices.
    colors[i] = {static_cast<std::uint8_t>(i * 53 + 11), static_cast<std::uint8_t>(i * 97 + 29),
                 static_cast<std::uint8_t>(i * 193 + 71)};
  }
  return colors;
}

Result<Bytes> makeGif(const GifOptions& options) {
  if (options.width == 0 || options.height == 0) return fail("gif fixture: the canvas must not be empty");
  if (!options.globalPalette.empty() && !validPaletteSize(options.globalPalette.size())) {
    return fail("gif fixture: the global palette needs a power of two from 2 to 256 colours");
  }
  for (std::size_t i = 0; i < options.frames.size(); ++i) {
    const auto& f = options.frames[i];
    const std::string which = "gif fixture: frame " + std::to_string(i);
    const std::size_t w = f.width != 0 ? f.width : options.width;
    const std::size_t h = f.height != 0 ? f.height : options.height;
    if (!f.localPalette.empty() && !validPaletteSize(f.localPalette.size())) {
      return fail(which + ": the local palette needs a power of two from 2 to 256 colours");
    }
    if (f.localPalette.empty() && options.globalPalette.empty()) return fail(which + " has no palette to use");
    if (!f.pixels.empty() && f.pixels.size() != w * h) {
      return fail(which + ": " + std::to_string(f.pixels.size()) + " pixels for a " + std::to_string(w) + "×" +
                  std::to_string(h) + " frame");
    }
  }

  auto gif = encode(options);
  if (!gif) return gif;
  auto ranges = lzwRanges(*gif);
  if (!ranges) return fail(ranges.error());
  // The counts must agree before frame numbers are used to index the ranges.
  if (ranges->size() != options.frames.size()) return fail("gif fixture: giflib wrote an unexpected number of frames");
  // Back to front, so that the ranges still to be changed keep their offsets.
  for (std::size_t i = options.frames.size(); i-- > 0;) {
    if (options.frames[i].damage != GifDamage::LzwCutShort) continue;
    auto [begin, end] = (*ranges)[i];
    auto b = static_cast<std::ptrdiff_t>(begin);
    auto e = static_cast<std::ptrdiff_t>(end);
    // The view points into `gif`, so the shortened copy has to be finished before the erase
    // changes those bytes.
    Bytes cut = cutLzw(ByteView(*gif).subspan(begin, end - begin));
    gif->erase(gif->begin() + b, gif->begin() + e);
    gif->insert(gif->begin() + b, cut.begin(), cut.end());
  }
  return gif;
}

}  // namespace mervik::test
