// The fixture generators are checked against the real decoders (libpng, libjpeg-turbo, giflib)
// and, for Ogg, against an independent page reader and a bitwise CRC.

#include <gtest/gtest.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/gif_fixture.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/ogg_opus_fixture.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/hex.hpp"

namespace mervik::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// TempDir

// Restores $TMPDIR when a test has pointed it elsewhere.
class ScopedTmpdir {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the environment changes.
  explicit ScopedTmpdir(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  // A variable that was absent before is removed again rather than set to an empty string, so
  // later tests see the same environment as before.
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set at construction, which is different from being set to an empty
  // string.
  std::optional<std::string> old_;
};

TEST(TempDirTest, MakesPrivateFolderUnderTmpdirAndRemovesItWithContent) {
  // Made before TMPDIR is redirected and declared outside the block, so it outlives the folders
  // that are created within it.
  TempDir outer;
  fs::path innerPath;
  {
    // Declared first in the block and so destroyed last: TMPDIR gets its old value back after the
    // folders below are gone.
    ScopedTmpdir tmpdir(outer.path().string());
    TempDir inner;
    TempDir sibling;
    innerPath = inner.path();
    EXPECT_EQ(innerPath.parent_path(), outer.path());
    EXPECT_NE(innerPath, sibling.path());
    struct stat st{};
    ASSERT_EQ(::stat(innerPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 keeps the setuid, setgid and sticky bits too, so the mode has to be exactly
    // 0700 and not merely contain it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const Bytes data = {0, 1, 2, 0xff};
    auto written = inner.write("a/b/c.bin", data);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, innerPath / "a/b/c.bin");
    auto read = inner.read("a/b/c.bin");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, data);
    // The second write is shorter than the first, 3 bytes against 4, so appending or a leftover
    // tail would show in the text read back.
    ASSERT_TRUE(inner.write("a/b/c.bin", asBytes("new")));
    EXPECT_EQ(toText(inner.read("a/b/c.bin").value()), "new");
    // No partial file may remain beside the finished one after a successful write.
    EXPECT_FALSE(fs::exists(innerPath / "a/b/c.bin.part"));

    // A folder its owner can no longer write to must not survive the TempDir.
    ::chmod((innerPath / "a/b").c_str(), 0500);
    ::chmod((innerPath / "a").c_str(), 0500);

    // The move hands over the duty to remove the folder. The source has to end with an empty path,
    // since both objects are destroyed at the end of this block.
    TempDir moved(std::move(inner));
    EXPECT_TRUE(inner.path().empty());
    EXPECT_EQ(moved.path(), innerPath);
  }
  EXPECT_FALSE(fs::exists(innerPath));
}

TEST(TempDirTest, RefusesNamesOutsideTheFolderAndMissingFiles) {
  TempDir dir;
  // A name of its own beside the folder, so a stray file of another program cannot count.
  const std::string outside = dir.path().filename().string() + "-outside";
  // The absolute name and both relative ones lead to this same place beside the folder, so one
  // existence check after the loop covers all three. The empty name would mean the folder itself.
  const std::string absolute = (dir.path().parent_path() / outside).string();
  for (const std::string& name : {std::string(), absolute, "../" + outside, "a/../../" + outside}) {
    EXPECT_FALSE(dir.write(name, asBytes("x"))) << name;
    EXPECT_FALSE(dir.read(name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / outside));
  EXPECT_FALSE(dir.read("missing"));
  ASSERT_TRUE(dir.write("sub/file", asBytes("x")));
  // The name exists here but is a folder, so reading it has to give an error and not empty
  // content.
  EXPECT_FALSE(dir.read("sub"));
}

// ---------------------------------------------------------------------------------------------
// PNG: a strict decode of every row and of the file's end; any libpng warning counts as failure.

struct PngDecode {
  // True only when the decode reached the end of the file and left no message, so a single warning
  // is enough to clear it.
  bool ok = false;
  std::string message;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colorType = -1;
  int bitDepth = 0;
  // Rows lie one after another without padding between them, in the file's own sample format.
  Bytes pixels;
  // Pointers into pixels, so they hold only while that buffer stays in place. The vector lives
  // here and not in pngDecodeInto because a longjmp out of that function would skip its
  // destructor.
  std::vector<png_bytep> rows;
};

struct PngInput {
  ByteView data;
  std::size_t pos = 0;
  PngDecode* result = nullptr;
};

// libpng has no notion of a short read: the callback fills all the bytes asked for or raises an
// error. That is how a truncated file comes to fail.
void pngRead(png_structp png, png_bytep out, png_size_t size) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // Comparing what is left with the request avoids a sum that could overflow. The position never
  // passes the end, so the subtraction cannot wrap.
  if (in->data.size() - in->pos < size) png_error(png, "unexpected end of file");
  std::memcpy(out, in->data.data() + in->pos, size);
  in->pos += size;
}

// libpng requires that an error handler does not return. The text is stored first, replacing any
// earlier warning, and then control jumps back to the setjmp in pngDecodeInto.
[[noreturn]] void pngFail(png_structp png, png_const_charp message) {
  static_cast<PngDecode*>(png_get_error_ptr(png))->message = message;
  png_longjmp(png, 1);
}

// Returns normally, so decoding goes on after a warning. Only the first one is kept, and a later
// error still overwrites it.
void pngWarn(png_structp png, png_const_charp message) {
  auto* result = static_cast<PngDecode*>(png_get_error_ptr(png));
  if (result->message.empty()) result->message = std::string("warning: ") + message;
}

// Results go into the caller's object as they are found, so after a jump the fields read so far,
// such as the width, remain available. Objects with destructors must not be made in this function,
// as the jump would bypass them.
bool pngDecodeInto(png_structp png, png_infop info, PngInput& in, PngDecode& out) {
  // Gives 0 on the direct call and 1 when pngFail jumps here. The frame of this function has to be
  // active at that time, so every call that relies on the jump is made below.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &in, pngRead);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.colorType = png_get_color_type(png, info);
  out.bitDepth = png_get_bit_depth(png, info);
  // Has to come before png_read_update_info. It lets png_read_image merge the seven passes of an
  // interlaced image into complete rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // No conversion was requested, so this is the packed size in the file's format: 9 gray pixels of
  // 1 bit take 2 bytes, and 7 RGBA pixels of 16 bits take 56.
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  out.pixels.resize(rowBytes * out.height);
  out.rows.resize(out.height);
  // The pointers are taken after the resize, since growing the pixel buffer later could move it.
  for (std::uint32_t y = 0; y < out.height; ++y) out.rows[y] = out.pixels.data() + rowBytes * y;
  png_read_image(png, out.rows.data());
  // Reads on through IEND and checks the chunks after the pixels. Without it, a file that lacks
  // only its last chunk would pass.
  png_read_end(png, nullptr);
  return true;
}

// Ties the parts together: out serves as the error pointer for both handlers, and in as the source
// for pngRead. Both are locals that outlive the libpng structures.
PngDecode decodePng(ByteView file) {
  PngDecode out;
  PngInput in{file, 0, &out};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &out, pngFail, pngWarn);
  png_infop info = png_create_info_struct(png);
  bool finished = pngDecodeInto(png, info, in, out);
  // Reached on success and on failure alike, because pngDecodeInto turns the jump into an ordinary
  // return value.
  png_destroy_read_struct(&png, &info, nullptr);
  out.ok = finished && out.message.empty();
  return out;
}

struct PngCase {
  PngColor color;
  int bitDepth;
  std::uint32_t width;
  std::uint32_t height;
  PngPattern pattern;
  bool interlaced;
  // What the decoder should report, stated apart from color so that the generator's own mapping is
  // put to the test.
  int libpngColorType;
};

TEST(PngFixtureTest, ImagesOfEveryKindDecodeFully) {
  // The sizes include rows that end inside a byte, such as 9 pixels of 1 bit and 5 pixels of 2
  // bits, as well as 16-bit samples and an interlaced image with odd sides.
  const PngCase cases[] = {
      {PngColor::Rgb, 8, 16, 16, PngPattern::Gradient, false, PNG_COLOR_TYPE_RGB},
      {PngColor::Rgba, 16, 7, 5, PngPattern::Noise, false, PNG_COLOR_TYPE_RGBA},
      {PngColor::Gray, 1, 9, 3, PngPattern::Gradient, false, PNG_COLOR_TYPE_GRAY},
      {PngColor::Gray, 16, 4, 4, PngPattern::Solid, false, PNG_COLOR_TYPE_GRAY},
      {PngColor::GrayAlpha, 8, 3, 8, PngPattern::Noise, false, PNG_COLOR_TYPE_GRAY_ALPHA},
      {PngColor::Palette, 2, 5, 5, PngPattern::Gradient, false, PNG_COLOR_TYPE_PALETTE},
      {PngColor::Palette, 8, 40, 30, PngPattern::Noise, false, PNG_COLOR_TYPE_PALETTE},
      {PngColor::Rgb, 8, 33, 17, PngPattern::Gradient, true, PNG_COLOR_TYPE_RGB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " type " << c.libpngColorType << " depth "
                                      << c.bitDepth);
    PngOptions options{.width = c.width, .height = c.height, .color = c.color, .bitDepth = c.bitDepth,
                       .pattern = c.pattern, .interlaced = c.interlaced};
    auto png = makePng(options);
    ASSERT_TRUE(png) << png.error().text();
    PngDecode decoded = decodePng(*png);
    ASSERT_TRUE(decoded.ok) << decoded.message;
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.colorType, c.libpngColorType);
    EXPECT_EQ(decoded.bitDepth, c.bitDepth);
    // Equal options have to give equal bytes, for the noise pattern as well, so nothing may depend
    // on time or on state left by an earlier call.
    EXPECT_EQ(makePng(options).value(), *png) << "not deterministic";
  }
}

TEST(PngFixtureTest, PatternsGiveTheRequestedPixels) {
  auto gradient = makePng({.width = 4, .height = 3});
  ASSERT_TRUE(gradient);
  PngDecode decoded = decodePng(*gradient);
  ASSERT_TRUE(decoded.ok) << decoded.message;
  // Pixel (x, y) channel c is x + y + 85c.
  const std::size_t at = (2 * 4 + 3) * 3;  // pixel (3, 2)
  // The offset is (2 * 4 + 3) * 3 = 33. The first channel is 3 + 2 = 5, and the next two add 85
  // and 170.
  EXPECT_EQ(decoded.pixels[at], 5);
  EXPECT_EQ(decoded.pixels[at + 1], 90);
  EXPECT_EQ(decoded.pixels[at + 2], 175);

  // Only the seed differs between the two images, so unequal pixels show that it reaches the
  // generator.
  auto noise1 = decodePng(makePng({.pattern = PngPattern::Noise, .seed = 1}).value());
  auto noise2 = decodePng(makePng({.pattern = PngPattern::Noise, .seed = 2}).value());
  ASSERT_TRUE(noise1.ok && noise2.ok);
  EXPECT_NE(noise1.pixels, noise2.pixels);
}

struct PngSizeCase {
  std::uint32_t side;
  std::size_t extra;  // above the unpadded size; 0 means the absolute size 102400
  PngPadding padding;
  const char* chunk;
};

TEST(PngFixtureTest, ExactSizePadsWithAnAncillaryChunkBeforeIend) {
  // 12 is the cost of a chunk without data: 4 bytes each for length, type and CRC. The text row
  // with 20 leaves 8 bytes for its data; one byte less is refused in the next test.
  const PngSizeCase cases[] = {
      {2048, 0, PngPadding::PrivateChunk, "zzPd"},
      {16, 12, PngPadding::PrivateChunk, "zzPd"},
      {16, 20, PngPadding::Text, "tEXt"},
      {16, 5000, PngPadding::Text, "tEXt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.side << " +" << c.extra << " " << c.chunk);
    PngOptions options{.width = c.side, .height = c.side, .padding = c.padding};
    auto plain = makePng(options);
    ASSERT_TRUE(plain) << plain.error().text();
    const std::size_t size = c.extra == 0 ? 102400 : plain->size() + c.extra;
    // Checks the room for one empty chunk before padding is asked for. For the fixed size, the
    // 2048 by 2048 image has to stay within 102400 - 12 = 102388 bytes.
    ASSERT_LE(plain->size() + 12, size);
    options.exactSize = size;
    auto png = makePng(options);
    ASSERT_TRUE(png) << png.error().text();
    EXPECT_EQ(png->size(), size);
    auto chunks = pngChunks(*png);
    ASSERT_TRUE(chunks);
    // Guards the access to the last but one entry below, and stops the case if the padding left
    // too few chunks.
    ASSERT_GE(chunks->size(), 3u);
    EXPECT_EQ((*chunks)[chunks->size() - 2].type, c.chunk);
    EXPECT_EQ(chunks->back().type, "IEND");
    PngDecode decoded = decodePng(*png);
    ASSERT_TRUE(decoded.ok) << decoded.message;
    EXPECT_EQ(decoded.width, c.side);
    EXPECT_EQ(decoded.height, c.side);
  }
}

TEST(PngFixtureTest, ExactSizeThatCannotBeReachedIsRefused) {
  auto plain = makePng();
  ASSERT_TRUE(plain);
  const std::size_t n = plain->size();
  // With nothing to fill, no chunk may be added and the bytes stay the same.
  EXPECT_EQ(makePng({.exactSize = n}).value(), *plain);
  EXPECT_FALSE(makePng({.exactSize = n - 1}));
  // Gaps of 1 and 11 bytes are below the 12 that an empty chunk needs, so no padding can reach
  // these sizes.
  EXPECT_FALSE(makePng({.exactSize = n + 1}));
  EXPECT_FALSE(makePng({.exactSize = n + 11}));
  EXPECT_FALSE(makePng({.exactSize = n + 19, .padding = PngPadding::Text}));
  EXPECT_FALSE(makePng({.bitDepth = 4}));  // RGB is 8 or 16 bits
  // PNG allows palette indexes of 8 bits at most.
  EXPECT_FALSE(makePng({.color = PngColor::Palette, .bitDepth = 16}));
  EXPECT_FALSE(makePng({.width = 0}));
}

TEST(PngFixtureTest, DamagedCopiesFailToDecode) {
  auto png = makePng({.width = 64, .height = 64});
  ASSERT_TRUE(png);
  ASSERT_TRUE(decodePng(*png).ok);
  auto chunks = pngChunks(*png).value();
  // The image data follows IHDR directly here, because an RGB image needs no palette chunk. The
  // type is asserted before the offsets are used.
  const PngChunk idat = chunks[1];
  ASSERT_EQ(idat.type, "IDAT");
  ASSERT_GT(idat.length, 20u);

  // Holds the Result itself, so a damaging helper that fails is reported apart from a damaged file
  // that wrongly decodes.
  struct Damage {
    const char* name;
    Result<Bytes> file;
  };
  // In the first row, 8 skips the chunk's length and type, so the cut falls halfway into the
  // compressed data. In the second, 12 is the whole size of IEND, which has no data. A check after
  // the loop picks a row by index, so the order matters.
  const Damage damages[] = {
      {"cut inside IDAT", pngTruncated(*png, idat.offset + 8 + idat.length / 2)},
      {"cut before IEND", pngTruncated(*png, png->size() - 12)},
      {"bad IHDR CRC", pngWithBadCrc(*png, "IHDR")},
      {"bad IDAT CRC", pngWithBadCrc(*png, "IDAT")},
      {"flipped IDAT byte, stale CRC", pngWithFlippedIdatByte(*png, false)},
      {"flipped IDAT byte, good CRC", pngWithFlippedIdatByte(*png, true)},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(d.file) << d.file.error().text();
    // Shows that the helper really changed something before a failed decode is credited to the
    // damage.
    EXPECT_NE(*d.file, *png);
    EXPECT_FALSE(decodePng(*d.file).ok);
  }
  // With the CRC made to match, the damage must reach the decompression, not the CRC check,
  // whether the pixels were compressed well (Gradient, Solid) or stored almost as they are (Noise).
  for (PngPattern pattern : {PngPattern::Gradient, PngPattern::Noise, PngPattern::Solid}) {
    auto flipped = pngWithFlippedIdatByte(makePng({.width = 64, .height = 64, .pattern = pattern}).value(), true);
    ASSERT_TRUE(flipped);
    PngDecode decoded = decodePng(*flipped);
    EXPECT_FALSE(decoded.ok);
    // A checksum failure is reported by libpng with CRC in its message, so the absence of that
    // word shows that the decoder got past the check.
    EXPECT_EQ(decoded.message.find("CRC"), std::string::npos) << decoded.message;
  }
  // Row 4 is the flipped byte with its stale CRC. It proves that the message does name the CRC in
  // that case; otherwise the search in the loop above would pass without meaning.
  EXPECT_NE(decodePng(damages[4].file.value()).message.find("CRC"), std::string::npos);
  // The image has no tIME chunk, and a chunk that cannot be found gives an error and not an
  // unchanged copy.
  EXPECT_FALSE(pngWithBadCrc(*png, "tIME"));
}

// ---------------------------------------------------------------------------------------------
// JPEG: a full decode; warnings are counted, and a strict decode allows none.

struct JpegDecode {
  // True when the decoder came to its end without a fatal error, even if it warned on the way.
  bool finished = false;
  int warnings = 0;
  // Text of the fatal error. Warnings are only counted, so it stays empty for them.
  std::string message;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  // Room for one row, overwritten by each read, as the tests look at the shape and not at the
  // pixels. It is kept here so that a longjmp does not skip its destructor.
  Bytes row;
  bool strictOk() const { return finished && warnings == 0; }
};

struct JpegErrors {
  // Has to stay the first member: libjpeg hands back a pointer to it, and the handlers cast that
  // to the whole struct to find the jump buffer and the result.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  JpegDecode* result;
};

// libjpeg expects that error_exit does not return. The message is formatted into a plain array,
// which the jump can discard, and copied into the result first.
[[noreturn]] void jpegFail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  err->result->message = text;
  std::longjmp(err->jump, 1);
}

void jpegMessage(j_common_ptr cinfo, int level) {
  // Negative levels are warnings about corrupt data, while zero and above are trace messages.
  // Replacing the default handler also keeps warnings from being printed.
  if (level < 0) ++reinterpret_cast<JpegErrors*>(cinfo->err)->result->warnings;
}

// Follows the order that libjpeg demands: create, source, header, start, rows, finish. The output
// fields are valid only after the start call, and the source reads straight from file, which has
// to stay alive until the end.
bool jpegDecodeInto(jpeg_decompress_struct& cinfo, JpegErrors& err, ByteView file, JpegDecode& out) {
  // Set before the decompressor is created, because creating it can already raise an error and
  // jpegFail needs a valid place to jump to.
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.components = cinfo.output_components;
  // One byte per component: a gray row of 17 pixels takes 17 bytes, a colour row of 320 takes 960.
  out.row.resize(std::size_t{cinfo.output_width} * static_cast<std::size_t>(cinfo.output_components));
  // The library advances output_scanline by the rows it delivers. A memory source does not
  // suspend, and on cut data it supplies an end marker, so the loop still ends.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.row.data();
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // Reads on to the end marker, so a file that lacks just that marker still ends with a warning.
  jpeg_finish_decompress(&cinfo);
  return true;
}

JpegDecode decodeJpeg(ByteView file) {
  JpegDecode out;
  // Zeroed so that the destroy call below finds a null memory manager if creation failed before
  // setting one up.
  jpeg_decompress_struct cinfo{};
  JpegErrors err{};
  err.result = &out;
  // This fills in all the handlers, so the two replacements have to come after it.
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpegFail;
  err.base.emit_message = jpegMessage;
  out.finished = jpegDecodeInto(cinfo, err, file, out);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// The COM segments between SOI and the first SOF, by length.
std::vector<std::size_t> comSegments(ByteView jpeg) {
  std::vector<std::size_t> sizes;
  // Skips the two bytes of SOI.
  std::size_t pos = 2;
  // Stops at the frame markers 0xC0 to 0xC2, at a byte that does not start a marker, or when fewer
  // than the 4 bytes of marker and length are left.
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xff && (jpeg[pos + 1] < 0xc0 || jpeg[pos + 1] > 0xc2)) {
    // The big-endian length counts its own two bytes but not the marker's, so a segment takes
    // length + 2 bytes in the file. The smallest has length 2 and takes 4.
    const std::size_t length = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    if (jpeg[pos + 1] == 0xfe) sizes.push_back(length + 2);
    pos += 2 + length;
  }
  return sizes;
}

TEST(JpegFixtureTest, ImagesDecodeFullyWithTheirShape) {
  // The sizes 17 by 9 and 1 by 1 do not fill whole 8 by 8 blocks, so the decoder has to crop. The
  // last case covers the progressive mode.
  const JpegOptions cases[] = {
      {},
      {.width = 17, .height = 9, .quality = 50, .grayscale = true},
      {.width = 1, .height = 1},
      {.width = 320, .height = 200, .quality = 75, .progressive = true, .pattern = JpegPattern::Noise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << (c.grayscale ? " gray" : " colour"));
    auto jpeg = makeJpeg(c);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    JpegDecode decoded = decodeJpeg(*jpeg);
    ASSERT_TRUE(decoded.strictOk()) << decoded.message;
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.components, c.grayscale ? 1 : 3);
    EXPECT_TRUE(comSegments(*jpeg).empty());
  }
  EXPECT_FALSE(makeJpeg({.quality = 0}));
  EXPECT_FALSE(makeJpeg({.height = 0}));
}

TEST(JpegFixtureTest, ExactSizePadsWithComSegments) {
  auto plain = makeJpeg();
  ASSERT_TRUE(plain);
  const std::size_t n = plain->size();
  struct SizeCase {
    std::size_t extra;
    std::size_t segments;
  };
  // One segment holds at most 65535 + 2 = 65537 bytes. At 65538 a full segment would leave 1 byte,
  // less than the 4 a second one needs, so the split has to be uneven in another way. 200000 takes
  // four, since three reach only 196611.
  for (auto [extra, segments] : {SizeCase{4, 1}, SizeCase{1000, 1}, SizeCase{65537, 1}, SizeCase{65538, 2},
                                 SizeCase{200000, 4}}) {
    SCOPED_TRACE(extra);
    auto jpeg = makeJpeg({.exactSize = n + extra});
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    EXPECT_EQ(jpeg->size(), n + extra);
    auto coms = comSegments(*jpeg);
    EXPECT_EQ(coms.size(), segments);
    std::size_t total = 0;
    for (std::size_t s : coms) total += s;
    // The segments account for the whole growth, so no padding went anywhere else.
    EXPECT_EQ(total, extra);
    EXPECT_TRUE(decodeJpeg(*jpeg).strictOk());
  }
  EXPECT_EQ(makeJpeg({.exactSize = n}).value(), *plain);
  // One size is below the plain file, and the others ask for 1 and 3 bytes, less than the smallest
  // segment.
  for (std::size_t bad : {n - 1, n + 1, n + 3}) EXPECT_FALSE(makeJpeg({.exactSize = bad})) << bad;
}

TEST(JpegFixtureTest, CutTailFailsAStrictDecode) {
  auto jpeg = makeJpeg({.width = 64, .height = 64, .pattern = JpegPattern::Noise});
  ASSERT_TRUE(jpeg);
  // The first cut removes just the two-byte end marker, the others a quarter and a half of the
  // file.
  for (std::size_t keep : {jpeg->size() - 2, jpeg->size() * 3 / 4, jpeg->size() / 2}) {
    SCOPED_TRACE(keep);
    JpegDecode decoded = decodeJpeg(ByteView(*jpeg).first(keep));
    EXPECT_FALSE(decoded.strictOk());
    // libjpeg itself only warns and carries on: the reason strict decoders refuse warnings.
    EXPECT_TRUE(decoded.finished) << decoded.message;
    EXPECT_GT(decoded.warnings, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// GIF: giflib's DGifSlurp, which decodes every frame.

struct GifInput {
  ByteView data;
  std::size_t pos = 0;
};

// A short count is the way to report the end of the data, and giflib turns it into a read error
// itself. The minimum keeps the copy inside the buffer, and at the end it gives 0.
int gifRead(GifFileType* gif, GifByteType* out, int size) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  std::size_t n = std::min(static_cast<std::size_t>(size), in->data.size() - in->pos);
  std::memcpy(out, in->data.data() + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

struct GifFrameInfo {
  int left, top, width, height;
  bool interlaced;
  int localColors;  // 0 without a local palette
  GraphicsControlBlock gcb;
  // One palette index per pixel, row by row from the top, width times height in number.
  std::vector<std::uint8_t> pixels;
};

// After an error the other fields keep their defaults, even if some frames had been decoded by
// then.
struct GifDecode {
  int error = 0;  // giflib's code; 0 when every frame decoded
  int width = 0;
  int height = 0;
  int globalColors = 0;
  // Empty without a loop extension, which is different from a stored 0, the usual value for
  // endless looping.
  std::optional<int> loopCount;
  std::vector<GifFrameInfo> frames;
};

GifDecode decodeGif(ByteView file) {
  GifDecode out;
  GifInput in{file};
  int error = 0;
  GifFileType* gif = DGifOpen(&in, gifRead, &error);
  // Nothing was opened in this case, so there is nothing to close, and the code comes from the
  // separate variable.
  if (gif == nullptr) {
    out.error = error;
    return out;
  }
  if (DGifSlurp(gif) != GIF_OK) {
    // Copied before DGifCloseFile frees the structure that holds it. Both branches continue to
    // that call.
    out.error = gif->Error;
  } else {
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    out.globalColors = gif->SColorMap != nullptr ? gif->SColorMap->ColorCount : 0;
    for (int i = 0; i < gif->ImageCount; ++i) {
      const SavedImage& image = gif->SavedImages[i];
      const GifImageDesc& d = image.ImageDesc;
      // The initializers follow the order of the fields in GifFrameInfo. The last two start empty
      // and are filled just below.
      GifFrameInfo frame{d.Left, d.Top, d.Width, d.Height, d.Interlace, d.ColorMap ? d.ColorMap->ColorCount : 0,
                         {}, {}};
      // giflib gives default values for a frame without a graphics control block: no delay and no
      // transparent colour.
      DGifSavedExtensionToGCB(gif, i, &frame.gcb);
      // Copied out because closing the file frees the raster. giflib has already put interlaced
      // rows back in order.
      frame.pixels.assign(image.RasterBits, image.RasterBits + std::size_t(d.Width) * std::size_t(d.Height));
      // The loop extension comes as two neighbouring blocks, the name and then its data, so the
      // scan looks at pairs. With no blocks or just one it does nothing.
      for (int e = 0; e + 1 < image.ExtensionBlockCount; ++e) {
        const ExtensionBlock& app = image.ExtensionBlocks[e];
        const ExtensionBlock& sub = image.ExtensionBlocks[e + 1];
        if (app.Function == APPLICATION_EXT_FUNC_CODE && app.ByteCount == 11 &&
            std::memcmp(app.Bytes, "NETSCAPE2.0", 11) == 0 && sub.ByteCount == 3 && sub.Bytes[0] == 1) {
          // The count is 16 bits with the low byte first: the data bytes 01 05 00 give 5. It sits
          // among the blocks saved with the frame that follows it.
          out.loopCount = sub.Bytes[1] | (sub.Bytes[2] << 8);
        }
      }
      out.frames.push_back(std::move(frame));
    }
  }
  DGifCloseFile(gif, &error);
  return out;
}

// Each of the three frames has its own delay and disposal, so values that slip to a neighbouring
// frame are noticed. The first and last give no size and fill the canvas.
GifOptions animation() {
  GifOptions o;
  o.width = 32;
  o.height = 24;
  o.loopCount = 0;
  o.frames.clear();
  o.frames.push_back({.delayCs = 5, .disposal = GifDisposal::Keep});
  GifFrame small{.left = 4, .top = 6, .width = 3, .height = 10, .delayCs = 20, .disposal = GifDisposal::Background,
                 .transparentIndex = 3, .interlaced = true, .localPalette = gifPalette(4)};
  // There are 3 * 10 = 30 indexes, all within the local palette of 4. As the width is 3 and the
  // pattern repeats after 4, successive rows start with 0, 3, 2, 1, so rows left in interlaced
  // order would not match.
  for (int i = 0; i < 30; ++i) small.pixels.push_back(static_cast<std::uint8_t>(i % 4));
  o.frames.push_back(small);
  o.frames.push_back({.delayCs = 100, .disposal = GifDisposal::Previous, .pattern = GifPattern::Noise});
  return o;
}

TEST(GifFixtureTest, AnimationDecodesEveryFrameAsRequested) {
  const GifOptions options = animation();
  auto gif = makeGif(options);
  ASSERT_TRUE(gif) << gif.error().text();
  EXPECT_EQ(std::string(gif->begin(), gif->begin() + 6), "GIF89a");
  GifDecode decoded = decodeGif(*gif);
  ASSERT_EQ(decoded.error, 0) << GifErrorString(decoded.error);
  EXPECT_EQ(decoded.width, 32);
  EXPECT_EQ(decoded.height, 24);
  EXPECT_EQ(decoded.globalColors, 16);
  // Holds only if a count is present and equals 0; an empty optional does not compare equal to 0.
  EXPECT_EQ(decoded.loopCount, 0);
  ASSERT_EQ(decoded.frames.size(), 3u);

  const auto& full = decoded.frames[0];
  EXPECT_EQ(full.width, 32);
  EXPECT_EQ(full.height, 24);
  EXPECT_EQ(full.localColors, 0);
  EXPECT_EQ(full.gcb.DelayTime, 5);
  EXPECT_EQ(full.gcb.DisposalMode, DISPOSE_DO_NOT);
  EXPECT_EQ(full.gcb.TransparentColor, NO_TRANSPARENT_COLOR);
  // Pixel (7, 5) lies at 5 * 32 + 7 = 167, and the gradient wraps at the 16 palette entries,
  // giving 12.
  EXPECT_EQ(full.pixels[5 * 32 + 7], (5 + 7) % 16);

  const auto& small = decoded.frames[1];
  EXPECT_EQ(small.left, 4);
  EXPECT_EQ(small.top, 6);
  EXPECT_EQ(small.width, 3);
  EXPECT_EQ(small.height, 10);
  EXPECT_TRUE(small.interlaced);
  EXPECT_EQ(small.localColors, 4);
  EXPECT_EQ(small.gcb.DelayTime, 20);
  EXPECT_EQ(small.gcb.DisposalMode, DISPOSE_BACKGROUND);
  EXPECT_EQ(small.gcb.TransparentColor, 3);
  EXPECT_EQ(small.pixels, options.frames[1].pixels);  // rows back in place after interlacing

  EXPECT_EQ(decoded.frames[2].gcb.DisposalMode, DISPOSE_PREVIOUS);
  EXPECT_EQ(decoded.frames[2].gcb.DelayTime, 100);

  auto still = makeGif();
  ASSERT_TRUE(still);
  GifDecode stillDecoded = decodeGif(*still);
  EXPECT_EQ(stillDecoded.error, 0);
  EXPECT_EQ(stillDecoded.frames.size(), 1u);
  EXPECT_FALSE(stillDecoded.loopCount);
}

TEST(GifFixtureTest, FrameWithCutLzwDataFailsToDecode) {
  struct Case {
    const char* name;
    // Index of the frame that is changed, out of three.
    std::size_t damaged;
    // A width and height of 0 make the frame fill the 200 by 150 canvas.
    std::uint16_t width;
    std::uint16_t height;
    GifPattern pattern;
  };
  const Case cases[] = {
      {"first of three", 0, 0, 0, GifPattern::Gradient},
      {"middle of three", 1, 0, 0, GifPattern::Gradient},
      {"last, noisy, many sub-blocks", 2, 200, 150, GifPattern::Noise},
      {"one pixel", 1, 1, 1, GifPattern::Solid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GifOptions options;
    options.width = 200;
    options.height = 150;
    options.frames.assign(3, GifFrame{});
    options.frames[c.damaged].width = c.width;
    options.frames[c.damaged].height = c.height;
    options.frames[c.damaged].pattern = c.pattern;
    auto intact = makeGif(options);
    ASSERT_TRUE(intact);
    // The same options without damage have to decode, so the failure further down can come only
    // from the cut.
    ASSERT_EQ(decodeGif(*intact).error, 0);

    options.frames[c.damaged].damage = GifDamage::LzwCutShort;
    auto broken = makeGif(options);
    ASSERT_TRUE(broken) << broken.error().text();
    EXPECT_LT(broken->size(), intact->size());
    EXPECT_EQ(broken->back(), 0x3b);  // the trailer is still there
    // The code for defective image data, not for a failed read: the file goes on to its trailer,
    // and it is the compressed data that ends too early.
    EXPECT_EQ(decodeGif(*broken).error, D_GIF_ERR_IMAGE_DEFECT);
  }
}

TEST(GifFixtureTest, ImpossibleOptionsAreRefused) {
  GifOptions oddPalette;
  // GIF colour tables have a power of two as their size, so 3 entries are refused.
  oddPalette.globalPalette = gifPalette(3);
  EXPECT_FALSE(makeGif(oddPalette));
  GifOptions noPalette;
  noPalette.globalPalette.clear();
  EXPECT_FALSE(makeGif(noPalette));
  // With no global palette each frame needs its own; giving one to the single default frame is
  // enough to make the same options valid.
  noPalette.frames[0].localPalette = gifPalette(2);
  EXPECT_TRUE(makeGif(noPalette));
  GifOptions wrongPixels;
  // Explicit pixels have to match the frame's area in number, and five do not.
  wrongPixels.frames[0].pixels.assign(5, 0);
  EXPECT_FALSE(makeGif(wrongPixels));
}

// ---------------------------------------------------------------------------------------------
// Ogg: a reader written from the page layout, and a bitwise CRC.

std::uint32_t bitwiseOggCrc(ByteView data) {
  // Starts at 0 and is returned without a final inversion, so empty data gives 0.
  std::uint32_t crc = 0;
  for (std::uint8_t byte : data) {
    for (int bit = 7; bit >= 0; --bit) {
      // Bits enter from the highest down, and the polynomial is applied when the bit shifted out
      // differs from the incoming one. For the single byte 0x01 seven steps leave 0, and the last
      // one gives 0x04c11db7.
      const bool top = ((crc >> 31) ^ ((byte >> bit) & 1u)) != 0;
      crc <<= 1;
      if (top) crc ^= 0x04c11db7u;
    }
  }
  return crc;
}

// Reads an unsigned little-endian number of up to 8 bytes, starting from the highest: 38 01 gives
// 0x01 and then 0x0138, which is 312. The caller makes sure that the bytes exist.
std::uint64_t le(ByteView b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

struct ReadPage {
  std::uint8_t version;
  std::uint8_t headerType;
  std::uint64_t granule;
  std::uint32_t serial;
  std::uint32_t sequence;
  bool crcOk;
  // The lacing values as stored; their sum is the size of the page body.
  std::vector<std::uint8_t> segments;
  std::vector<Bytes> completed;  // packets that end on this page
};

// Every page in `file`, with packets joined across pages. Fails the test on a malformed layout.
std::vector<ReadPage> readOgg(ByteView file) {
  std::vector<ReadPage> pages;
  // Bytes of a packet that has not ended yet. It is declared outside the loop so that it carries
  // over to the next page.
  Bytes partial;
  std::size_t pos = 0;
  while (pos < file.size()) {
    EXPECT_GE(file.size() - pos, kOggHeaderSize);
    // The expectation above records the failure but does not stop, so this keeps the field reads
    // below within the file.
    if (file.size() - pos < kOggHeaderSize) break;
    EXPECT_EQ(asText(file.subspan(pos, 4)), "OggS");
    ReadPage page{file[pos + 4], file[pos + 5], le(file, pos + 6, 8), static_cast<std::uint32_t>(le(file, pos + 14, 4)),
                  static_cast<std::uint32_t>(le(file, pos + 18, 4)), false, {}, {}};
    const std::size_t count = file[pos + 26];
    page.segments.assign(file.begin() + static_cast<std::ptrdiff_t>(pos + kOggHeaderSize),
                         file.begin() + static_cast<std::ptrdiff_t>(pos + kOggHeaderSize + count));
    std::size_t bodySize = 0;
    for (auto v : page.segments) bodySize += v;
    // Header, lacing table and body: a page with one packet of 19 bytes takes 27 + 1 + 19 = 47.
    // The next page starts right after it.
    const std::size_t pageSize = kOggHeaderSize + count + bodySize;
    Bytes copy(file.begin() + static_cast<std::ptrdiff_t>(pos), file.begin() + static_cast<std::ptrdiff_t>(pos + pageSize));
    const auto storedCrc = static_cast<std::uint32_t>(le(copy, 22, 4));
    // The checksum is defined over the page with its own field set to zero. The stored value is
    // read first, and the change is made in a copy.
    std::fill(copy.begin() + 22, copy.begin() + 26, 0);
    page.crcOk = bitwiseOggCrc(copy) == storedCrc;
    std::size_t at = kOggHeaderSize + count;
    for (auto v : page.segments) {
      partial.insert(partial.end(), copy.begin() + static_cast<std::ptrdiff_t>(at),
                     copy.begin() + static_cast<std::ptrdiff_t>(at + v));
      at += v;
      // A value below 255, including 0, ends a packet, and the exchange leaves partial empty for
      // the next one. The values 255, 255, 90 add up to one packet of 600 bytes, on whichever
      // pages they lie.
      if (v < 255) page.completed.push_back(std::exchange(partial, {}));
    }
    pages.push_back(std::move(page));
    pos += pageSize;
  }
  EXPECT_TRUE(partial.empty()) << "the last packet does not end";
  return pages;
}

// Borrows the audio packet generator as a repeatable source of bytes: the same size and seed give
// the same data. A size of 0 gives an empty result, which the lacing tests use.
Bytes pseudoRandom(std::size_t n, std::uint32_t seed) { return opusAudioPacket(0x5a, n, seed); }

TEST(OggFixtureTest, CrcMatchesABitwiseReferenceAndARealPage) {
  for (std::size_t n : {0, 1, 4, 27, 255, 4096}) {
    Bytes data = pseudoRandom(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(oggCrc(data), bitwiseOggCrc(data)) << n;
  }
  // The first page of an Ogg Opus file from a real encoder (stream serial 0x0BCCC07B).
  OggPage first{.headerType = kOggBos, .granule = 0, .serial = 0x0bccc07b, .sequence = 0, .segments = {19},
                .body = encodeOpusHead({})};
  // No checksum is given in the page, so the encoder computes it, and the expected bytes check the
  // result against a value from outside this program.
  auto encoded = encodeOggPage(first);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(hexEncode(*encoded),
            "4f676753000200000000000000007bc0cc0b0000000001bad32f0113"
            "4f707573486561640101380180bb0000000000");
}

TEST(OggFixtureTest, LacingOfWholePackets) {
  struct Case {
    std::size_t size;
    std::vector<std::uint8_t> lacing;
  };
  // A packet gets one 255 for each full 255 bytes and then the remainder, even when that is 0.
  // Without this final 0, a packet of 255 or 510 bytes would seem to go on.
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {254, {254}}, {255, {255, 0}}, {256, {255, 1}}, {510, {255, 255, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(oggLacing(c.size), c.lacing);
    const OggPacket packet{pseudoRandom(c.size, 7), 4242};
    auto pages = oggPaginate({&packet, 1}, {.serial = 9, .firstSequence = 3});
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].segments, c.lacing);
    EXPECT_EQ(pages[0].body, packet.data);
    EXPECT_EQ(pages[0].granule, 4242u);
    // Splitting into pages sets no flags for the start or end of the stream; here the page also
    // starts with a new packet, so none is expected.
    EXPECT_EQ(pages[0].headerType, 0);
    EXPECT_EQ(pages[0].serial, 9u);
    EXPECT_EQ(pages[0].sequence, 3u);
    auto file = encodeOggPages(pages);
    ASSERT_TRUE(file);
    auto read = readOgg(*file);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].crcOk);
    ASSERT_EQ(read[0].completed.size(), 1u);
    EXPECT_EQ(read[0].completed[0], packet.data);
  }
}

TEST(OggFixtureTest, PacketsSpanPagesWithContinuedFlagAndNoGranule) {
  const std::vector<OggPacket> packets = {
      {pseudoRandom(600, 1), 100},  // 255 255 90
      {pseudoRandom(510, 2), 200},  // 255 255 0
      {pseudoRandom(10, 3), 300},
  };
  // The lacing values 255 255 90 255 255 0 10 are cut after every second one, without regard to
  // where packets end.
  auto pages = oggPaginate(packets, {.serial = 1, .firstSequence = 0, .maxSegments = 2});
  struct Expected {
    std::vector<std::uint8_t> segments;
    std::uint8_t headerType;
    std::uint64_t granule;
  };
  // The granule is that of the last packet to end on the page, and the special value stands where
  // none does, as on the first page. The continued flag is set when a page begins inside a packet,
  // so the last page, which starts afresh, lacks it.
  const Expected expected[] = {
      {{255, 255}, 0, kOggNoGranule},
      {{90, 255}, kOggContinued, 100},
      {{255, 0}, kOggContinued, 200},
      {{10}, 0, 300},
  };
  ASSERT_EQ(pages.size(), std::size(expected));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].segments, expected[i].segments);
    EXPECT_EQ(pages[i].headerType, expected[i].headerType);
    EXPECT_EQ(pages[i].granule, expected[i].granule);
    EXPECT_EQ(pages[i].sequence, i);
  }
  auto file = encodeOggPages(pages);
  ASSERT_TRUE(file);
  std::vector<Bytes> joined;
  for (auto& page : readOgg(*file)) {
    EXPECT_TRUE(page.crcOk);
    for (auto& p : page.completed) joined.push_back(std::move(p));
  }
  // Checked before the loop below indexes both lists together.
  ASSERT_EQ(joined.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(joined[i], packets[i].data) << i;
}

TEST(OggFixtureTest, PageFieldsAreWrittenAsChosen) {
  // Each field gets an unusual value with distinct bytes, so a wrong byte order or a swapped field
  // shows. The segment count of 3 contradicts the single lacing value on purpose: explicit values
  // are written as they are.
  OggPage page{.capture = {'O', 'g', 'g', 'T'}, .version = 1, .headerType = 0x0d,
               .granule = 0x0102030405060708ull, .serial = 0xa1b2c3d4, .sequence = 0x01020304,
               .crc = 0xdeadbeef, .segmentCount = 3, .segments = {2}, .body = {0xaa, 0xbb}};
  auto bytes = encodeOggPage(page);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hexEncode(*bytes),
            "4f67675401"
            "0d"
            "0807060504030201"
            "d4c3b2a1"
            "04030201"
            "efbeadde"
            "03"
            "02"
            "aabb");
  // Without explicit values the encoder works out both fields: the checksum over the page with
  // that field zeroed, and the count from the one lacing value.
  page.crc.reset();
  page.segmentCount.reset();
  bytes = encodeOggPage(page);
  ASSERT_TRUE(bytes);
  Bytes zeroed = *bytes;
  std::fill(zeroed.begin() + 22, zeroed.begin() + 26, 0);
  EXPECT_EQ(le(*bytes, 22, 4), bitwiseOggCrc(zeroed));
  EXPECT_EQ((*bytes)[26], 1);
  // The count is stored in one byte, so a page can hold 255 lacing values at most.
  page.segments.assign(256, 0);
  EXPECT_FALSE(encodeOggPage(page));
}

TEST(OggFixtureTest, OpusHeadersAreLaidOutByteForByte) {
  // Numbers are stored with the low byte first: 44100 is 0xac44 and becomes 44ac0000, and -256 is
  // 0xff00 in 16 bits and becomes 00ff. The mapping has 4 streams, 2 of them coupled, which makes
  // 2 * 2 + 2 = 6 channels.
  OpusHead head{.channels = 6, .preSkip = 0x0102, .inputSampleRate = 44100, .outputGain = -256,
                .mappingFamily = 1, .mappingTable = opusVorbisMapping(6)};
  EXPECT_EQ(hexEncode(encodeOpusHead(head)),
            "4f70757348656164"  // OpusHead
            "01" "06" "0201" "44ac0000" "00ff" "01"
            "04" "02" "000102030405");
  EXPECT_EQ(encodeOpusHead({}).size(), 19u);
  // Five streams, three of them coupled, give 3 * 2 + 2 = 8 channels.
  EXPECT_EQ(opusVorbisMapping(8).streamCount, 5);
  EXPECT_EQ(opusVorbisMapping(8).coupledCount, 3);

  // The empty comment still counts as one of two and takes a length field of 0 with no bytes after
  // it.
  OpusTags tags{.vendor = "ab", .comments = {"X=1", ""}};
  EXPECT_EQ(hexEncode(encodeOpusTags(tags)),
            "4f70757354616773"  // OpusTags
            "02000000" "6162" "02000000" "03000000" "583d31" "00000000");

  // The byte holds the configuration in its upper five bits, then the stereo bit, then two bits
  // for the frame count code: 31 * 8 + 4 + 3 = 255.
  EXPECT_EQ(opusToc(31, true, 3), 0xff);
  EXPECT_EQ(opusToc(kOpusCeltFullband20ms, false, 0), 0xf8);
  EXPECT_EQ(opusToc(0, false, 1), 0x01);
  Bytes audio = opusAudioPacket(0xf8, 40, 5);
  ASSERT_EQ(audio.size(), 40u);
  EXPECT_EQ(audio[0], 0xf8);
  EXPECT_TRUE(opusAudioPacket(0xf8, 0).empty());
}

struct OpusCase {
  std::uint32_t durationMs;
  std::uint8_t channels;
  std::uint8_t family;
  std::uint16_t preSkip;
  std::size_t packetSize;
  std::size_t packetsPerPage;
};

TEST(OggFixtureTest, MakeOggOpusGivesAWellFormedStream) {
  // The rows give 51, 51, 7 and 151 packets, on 2, 8, 4 and 1 audio pages. The third divides
  // exactly, (3840 + 2880) / 960 = 7, while the others end with a packet that is only partly
  // played.
  const OpusCase cases[] = {
      {1000, 1, 0, 312, 40, 50},
      {1010, 2, 0, 0, 100, 7},
      {60, 6, 1, 3840, 300, 2},  // packets of two lacing values each
      {3000, 1, 0, 312, 1, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.durationMs << " ms, " << int(c.channels) << " channels");
    const OggOpusOptions options{.durationMs = c.durationMs, .channels = c.channels, .mappingFamily = c.family,
                                 .preSkip = c.preSkip, .packetSize = c.packetSize,
                                 .packetsPerPage = c.packetsPerPage, .comments = {"TITLE=test"}};
    auto file = makeOggOpus(options);
    ASSERT_TRUE(file) << file.error().text();
    auto pages = readOgg(*file);
    ASSERT_GE(pages.size(), 3u);

    // Granules count samples at 48 kHz, 48 per millisecond, and include the pre-skip: 312 + 1000 *
    // 48 = 48312 in the first case.
    const std::uint64_t total = c.preSkip + std::uint64_t{c.durationMs} * 48;
    // Packets of 20 ms hold 960 samples, and the division rounds up: 48312 samples need 51
    // packets.
    const std::uint64_t packetCount = (total + 959) / 960;
    std::uint64_t audioSeen = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& page = pages[i];
      EXPECT_TRUE(page.crcOk);
      EXPECT_EQ(page.version, 0);
      EXPECT_EQ(page.serial, options.serial);
      EXPECT_EQ(page.sequence, i);
      // Exact equality also rules out the continued flag, so no packet may run from one page into
      // the next.
      EXPECT_EQ(page.headerType, (i == 0 ? kOggBos : 0) | (i + 1 == pages.size() ? kOggEos : 0));
      // The first two pages carry the identification header and the tags, each alone on its page
      // and with granule 0.
      if (i < 2) {
        EXPECT_EQ(page.granule, 0u);
        ASSERT_EQ(page.completed.size(), 1u);
        continue;
      }
      EXPECT_LE(page.completed.size(), c.packetsPerPage);
      for (const auto& packet : page.completed) {
        ASSERT_EQ(packet.size(), c.packetSize);
        const bool stereo = c.channels >= 2;
        EXPECT_EQ(packet[0], opusToc(kOpusCeltFullband20ms, stereo, 0));
      }
      audioSeen += page.completed.size();
      // Counts the samples up to the last packet on the page. On the final page the total is the
      // lower value and trims the end: 51 packets hold 48960 samples, but the granule says 48312.
      EXPECT_EQ(page.granule, std::min(audioSeen * 960, total));
    }
    EXPECT_EQ(audioSeen, packetCount);
    EXPECT_EQ(pages.back().granule - c.preSkip, std::uint64_t{c.durationMs} * 48);

    const Bytes& head = pages[0].completed[0];
    EXPECT_EQ(asText(ByteView(head).first(8)), "OpusHead");
    EXPECT_EQ(head[9], c.channels);
    EXPECT_EQ(le(head, 10, 2), c.preSkip);
    EXPECT_EQ(le(head, 12, 4), 48000u);
    EXPECT_EQ(head[18], c.family);
    // Family 0 has no mapping table. Otherwise two counts and one byte per channel follow, so 6
    // channels take 19 + 2 + 6 = 27 bytes.
    EXPECT_EQ(head.size(), c.family == 0 ? 19u : 21u + c.channels);
    const Bytes& tags = pages[1].completed[0];
    EXPECT_EQ(tags, encodeOpusTags({.vendor = options.vendor, .comments = {"TITLE=test"}}));
  }
}

TEST(OggFixtureTest, PagesCanBeChangedBeforeEncoding) {
  auto pages = oggOpusPages({.durationMs = 200, .packetsPerPage = 4});
  ASSERT_TRUE(pages);
  // Two header pages, and audio pages with 4, 4 and 3 packets.
  ASSERT_EQ(pages->size(), 2u + 3u);  // 11 packets of 20 ms
  (*pages)[3].granule = 1;
  (*pages)[4].headerType &= static_cast<std::uint8_t>(~kOggEos);
  (*pages)[2].crc = 0x12345678;
  auto file = encodeOggPages(*pages);
  ASSERT_TRUE(file);
  auto read = readOgg(*file);
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(read[3].granule, 1u);
  EXPECT_EQ(read[4].headerType, 0);
  // The forced checksum is written as given and so does not match. The page after it, changed in
  // its granule only, gets a checksum computed from the changed bytes.
  EXPECT_FALSE(read[2].crcOk);
  EXPECT_TRUE(read[3].crcOk);
}

TEST(OggFixtureTest, ImpossibleOptionsAreRefused) {
  // Mapping family 0, the default, covers one or two channels; family 1, used further down, goes
  // up to 8.
  EXPECT_FALSE(makeOggOpus({.channels = 3}));
  EXPECT_FALSE(makeOggOpus({.channels = 0}));
  EXPECT_FALSE(makeOggOpus({.channels = 9, .mappingFamily = 1}));
  EXPECT_FALSE(makeOggOpus({.mappingFamily = 2}));
  EXPECT_FALSE(makeOggOpus({.packetSize = 0}));
  EXPECT_FALSE(makeOggOpus({.packetsPerPage = 0}));
  // Nothing to play and no pre-skip: the stream ends with its headers.
  auto headersOnly = oggOpusPages({.durationMs = 0, .preSkip = 0});
  ASSERT_TRUE(headersOnly);
  ASSERT_EQ(headersOnly->size(), 2u);
  // The end flag moves to the tags page, as there is no audio page to carry it.
  EXPECT_EQ(headersOnly->back().headerType, kOggEos);
}

}  // namespace
}  // namespace mervik::test
