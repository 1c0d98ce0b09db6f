/*
 * Builds small image files in memory, asks validImage and validImageAttachment about them and
 * compares the verdict with a table. A row holds a function that makes the file, not the bytes, so
 * the work happens inside the loop, under that row's trace. The first table holds the attachment
 * limits still and varies the file; the second varies the limits too and lets GIF through. The
 * PNG, JPEG and GIF helpers turn a fixture error into a test failure plus empty bytes, while the
 * WebP file is assembled by hand here.
 */
#include "core/attachment/image_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/attachment/file.hpp"
#include "support/gif_fixture.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/png_fixture.hpp"

namespace mervik {
namespace {

using test::GifDamage;
using test::GifFrame;
using test::GifOptions;
using test::JpegOptions;
using test::JpegPattern;
using test::PngColor;
using test::PngOptions;
using test::PngPadding;
using test::PngPattern;

// A fixture error is recorded without stopping the test, and empty bytes are returned. Since an
// empty file is invalid, a row expecting false would still match its verdict, so the EXPECT_TRUE
// is what reveals that the intended file was never made. jpeg and gif work the same way.
Bytes png(const PngOptions& options) {
  auto bytes = test::makePng(options);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().text());
  return bytes.value_or(Bytes{});
}

Bytes jpeg(const JpegOptions& options) {
  auto bytes = test::makeJpeg(options);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().text());
  return bytes.value_or(Bytes{});
}

Bytes gif(const GifOptions& options) {
  auto bytes = test::makeGif(options);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().text());
  return bytes.value_or(Bytes{});
}

// The largest image attachment: 2048 x 2048 pixels in exactly 102400 bytes (made once, as it
// takes a while).
const Bytes& largestPng() {
  static const Bytes bytes = png({.width = 2048, .height = 2048, .exactSize = kImageAttachmentBytes});
  return bytes;
}

// Takes its own copy, so the caller's bytes stay whole. When count reaches or exceeds the size the
// result is empty; the bare subtraction would wrap around to a huge size, as with 12 taken from
// 10.
Bytes withoutTail(Bytes bytes, std::size_t count) {
  bytes.resize(bytes.size() > count ? bytes.size() - count : 0);
  return bytes;
}

// Low byte first, whatever the byte order of the machine: 0x12345678 is appended as 78 56 34 12.
void putLe32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A lossless WebP of width × height: the RIFF container, a VP8L chunk with its signature byte,
// the packed dimensions, and filler in place of the coded image.
Bytes webp(std::uint32_t width, std::uint32_t height) {
  Bytes chunk = {0x2f};
  // Both sides are stored minus one in 14 bits, width lowest: 16 x 16 gives 15 | 15 << 14 =
  // 245775. The shift binds tighter than the OR, so only the height moves. Neither side may be 0,
  // which would wrap to all ones and spill over the other field.
  const std::uint32_t packed = (width - 1) | (height - 1) << 14;
  putLe32(chunk, packed);
  chunk.resize(chunk.size() + 16, 0x55);
  Bytes out = toBytes("RIFF");
  // The RIFF length counts what follows it: 4 bytes of "WEBP", 8 for the chunk's tag and length,
  // then the chunk. With 1 + 4 + 16 = 21 chunk bytes this is 33, in a file of 41.
  putLe32(out, static_cast<std::uint32_t>(4 + 8 + chunk.size()));
  const Bytes tag = toBytes("WEBPVP8L");
  out.insert(out.end(), tag.begin(), tag.end());
  putLe32(out, static_cast<std::uint32_t>(chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// The image attachment rule: 100 KiB, 2048 pixels a side, PNG or JPEG only.
TEST(ValidImageTest, AttachmentRule) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    bool valid;
  };
  // Limits are probed from both sides: 2048 and 2049 pixels, 102400 and 102401 bytes. The short
  // cuts remove exact structures: 12 bytes are a whole IEND chunk (4 length, 4 type, 4 checksum,
  // no data), and 2 bytes are the JPEG end marker. In those two rows the coded picture is
  // complete, so they show that a missing end alone is enough for refusal.
  const Case cases[] = {
      {"2048x2048 PNG of exactly 102400 bytes", [] { return largestPng(); }, true},
      // Thin images keep the other limits far away (and the fixtures quick to make).
      {"2049 pixels wide", [] { return png({.width = 2049, .height = 8}); }, false},
      {"2049 pixels high", [] { return png({.width = 8, .height = 2049}); }, false},
      {"2048x8 PNG", [] { return png({.width = 2048, .height = 8}); }, true},
      {"one byte more",
       [] {
         // Works on a copy; largestPng keeps its 102400 bytes for the other rows and for the
         // second test.
         Bytes bytes = largestPng();
         bytes.push_back(0);  // decoders ignore what follows IEND: only the length is wrong
         return bytes;
       },
       false},
      {"1x1 PNG", [] { return png({.width = 1, .height = 1}); }, true},
      {"interlaced PNG", [] { return png({.width = 33, .height = 17, .interlaced = true}); }, true},
      {"16-bit RGBA noise PNG", [] { return png({.width = 20, .height = 9, .color = PngColor::Rgba, .bitDepth = 16,
                                                 .pattern = PngPattern::Noise}); }, true},
      {"2-bit palette PNG", [] { return png({.width = 7, .height = 5, .color = PngColor::Palette, .bitDepth = 2}); }, true},
      {"PNG with a text chunk", [] { return png({.exactSize = 2000, .padding = PngPadding::Text}); }, true},
      {"PNG cut inside its pixels",
       [] {
         // Noise hardly compresses, so pixel data makes up most of the file and the halfway cut
         // lands inside it.
         const Bytes full = png({.width = 64, .height = 64, .pattern = PngPattern::Noise});
         return test::pngTruncated(full, full.size() / 2);
       },
       false},
      {"PNG without IEND", [] { return withoutTail(png({}), 12); }, false},
      {"PNG with a bad IHDR checksum", [] { return test::pngWithBadCrc(png({}), "IHDR").value(); }, false},
      {"PNG with a bad checksum on an ancillary chunk",
       [] { return test::pngWithBadCrc(png({.exactSize = 2000}), "zzPd").value(); }, false},
      {"PNG with damaged pixel data", [] { return test::pngWithFlippedIdatByte(png({.width = 32, .height = 32})).value(); }, false},
      {"PNG signature only", [] { return toBytes("\x89PNG\r\n\x1a\n"); }, false},
      {"baseline JPEG", [] { return jpeg({.width = 300, .height = 200}); }, true},
      {"progressive grayscale JPEG", [] { return jpeg({.width = 64, .height = 48, .grayscale = true, .progressive = true}); }, true},
      {"2048x2048 JPEG", [] { return jpeg({.width = 2048, .height = 2048, .quality = 10, .pattern = JpegPattern::Solid}); }, true},
      {"2049-pixel JPEG", [] { return jpeg({.width = 2049, .height = 16, .quality = 10}); }, false},
      {"JPEG of 102401 bytes", [] { return jpeg({.width = 16, .height = 16, .exactSize = 102401}); }, false},
      {"JPEG of 102400 bytes", [] { return jpeg({.width = 16, .height = 16, .exactSize = 102400}); }, true},
      {"JPEG without its last quarter",
       [] {
         const Bytes full = jpeg({.width = 128, .height = 128, .pattern = JpegPattern::Noise});
         return withoutTail(full, full.size() / 4);
       },
       false},
      {"JPEG without EOI", [] { return withoutTail(jpeg({.width = 64, .height = 64}), 2); }, false},
      {"progressive JPEG without its last scans",
       [] {
         // A progressive JPEG sends a coarse picture first and refines it in later scans. With the
         // last third gone a decoder could still show something, so this row demands the complete
         // set of scans and not just a picture that opens.
         const Bytes full = jpeg({.width = 64, .height = 64, .progressive = true, .pattern = JpegPattern::Noise});
         return withoutTail(full, full.size() / 3);
       },
       false},
      {"JPEG start marker only", [] { return Bytes{0xff, 0xd8}; }, false},
      {"GIF", [] { return gif({}); }, false},
      {"WebP", [] { return webp(16, 16); }, false},
      {"BMP header", [] { return toBytes("BM\x36\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00"); }, false},
      {"text", [] { return toBytes("not an image at all"); }, false},
      {"empty", [] { return Bytes{}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made after the trace is set, so that a fixture failure is reported with the row's name as
    // well.
    const Bytes bytes = c.make();
    EXPECT_EQ(validImageAttachment(bytes), c.valid) << bytes.size() << " bytes";
    // The general check, given the attachment constants and no GIF, must agree with the short form
    // on each row; changing a limit in only one of them fails here.
    EXPECT_EQ(validImage(bytes, kImageAttachmentBytes, kImageAttachmentSide, GifImages::Refused), c.valid);
  }
}

// The same files against other limits, and GIF where it is allowed.
TEST(ValidImageTest, LimitsAndGifFrames) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    // Both limits are inclusive: 1000 bytes pass a length of 1000 and 1001 do not, and a 16-pixel
    // side passes 16 but not 15.
    std::size_t maxLength;
    std::uint32_t maxSide;
    bool valid;
  };
  // Puts the given frames on a 32 x 24 canvas. The size matters to the row with a frame reaching
  // too far: left 30 plus width 4 ends at column 34, past 32, although the frame itself is tiny.
  auto frames = [](std::vector<GifFrame> list) {
    GifOptions options;
    options.width = 32;
    options.height = 24;
    options.loopCount = 0;
    options.frames = std::move(list);
    return options;
  };
  const Case cases[] = {
      {"16 px PNG, side 16", [] { return png({}); }, 102400, 16, true},
      {"16 px PNG, side 15", [] { return png({}); }, 102400, 15, false},
      {"JPEG, side 15", [] { return jpeg({}); }, 102400, 15, false},
      {"PNG one byte over a small length", [] { return png({.exactSize = 1001}); }, 1000, 2048, false},
      {"PNG at a small length", [] { return png({.exactSize = 1000}); }, 1000, 2048, true},
      {"largest attachment PNG with a byte after IEND, at a length that allows it",
       [] {
         // The same 102401 bytes that the attachment rule refuses. They pass here because the
         // length limit is one higher, which shows that a byte after IEND does not count against
         // the PNG itself.
         Bytes bytes = largestPng();
         bytes.push_back(0);
         return bytes;
       },
       102401, 2048, true},
      {"still GIF", [] { return gif({}); }, 102400, 2048, true},
      {"animated GIF", [=] { return gif(frames({GifFrame{}, GifFrame{.left = 4, .top = 4, .width = 8, .height = 8},
                                                GifFrame{.interlaced = true, .localPalette = test::gifPalette(4)}})); },
       102400, 2048, true},
      {"GIF larger than the side", [] { return gif({.width = 40, .height = 10}); }, 102400, 39, false},
      {"GIF with a damaged second frame",
       [=] { return gif(frames({GifFrame{}, GifFrame{.pattern = test::GifPattern::Noise, .damage = GifDamage::LzwCutShort}})); },
       102400, 2048, false},
      {"GIF frame reaching past the canvas", [=] { return gif(frames({GifFrame{.left = 30, .width = 4, .height = 4}})); },
       102400, 2048, false},
      {"GIF without its trailer", [] { return withoutTail(gif({}), 1); }, 102400, 2048, false},
      {"GIF cut inside a frame",
       [] {
         // As with the PNG, noise keeps the frame data large enough for the halfway cut to fall
         // within it.
         const Bytes full = gif({.width = 64, .height = 64, .frames = {GifFrame{.pattern = test::GifPattern::Noise}}});
         return withoutTail(full, full.size() / 2);
       },
       102400, 2048, false},
      {"GIF with no frame", [] {
         Bytes header = toBytes("GIF89a");
         // Width and height are two bytes each, low byte first, so the canvas is 16 x 16. The file
         // has 6 + 7 + 1 = 14 bytes with a proper start and end, leaving the absence of a frame as
         // the reason for refusal.
         header.insert(header.end(), {16, 0, 16, 0, 0x00, 0, 0, 0x3b});  // no colour table, then the trailer
         return header;
       },
       102400, 2048, false},
      {"WebP with GIF allowed", [] { return webp(8, 8); }, 102400, 2048, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = c.make();
    EXPECT_EQ(validImage(bytes, c.maxLength, c.maxSide, GifImages::Allowed), c.valid) << bytes.size() << " bytes";
    // Only accepted files are worth repeating, and they are never empty, so size() - 1 cannot
    // wrap; for an empty file it would become the largest possible limit.
    if (c.valid) {
      // A file allowed above is still refused once it is one byte over the length.
      EXPECT_FALSE(validImage(bytes, bytes.size() - 1, c.maxSide, GifImages::Allowed));
    }
  }
}

}  // namespace
}  // namespace mervik
