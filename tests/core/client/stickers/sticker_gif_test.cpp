// The GIF sticker pipeline on generated animations: the structure check on hand-made block
// sequences, then whole conversions whose results are decoded again with giflib.

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "core/client/stickers/sticker_gif.hpp"
#include "support/gif_fixture.hpp"

namespace mervik::test {
namespace {

// --- Hand-made block sequences for the structure check ---

void put16(Bytes& out, unsigned v) {
  // GIF stores 16-bit numbers low byte first, so 300 (0x012C) goes out as 0x2C, 0x01. Values above
  // 65535 would lose their upper bits; the sizes used here stay far below that.
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// "GIF89a", the screen and a global table of two colours.
Bytes rawScreen(unsigned width, unsigned height) {
  Bytes out{'G', 'I', 'F', '8', '9', 'a'};
  put16(out, width);
  put16(out, height);
  // The flags byte 0x80 announces a global table of two entries, then come the background index,
  // the aspect byte and six bytes for black and white. The result is 19 bytes, 13 of header and
  // screen and 6 of table, and the cut cases below count on this layout.
  out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
  return out;
}

// An image descriptor with a little LZW data (the check never decodes it).
void rawImage(Bytes& out, unsigned width, unsigned height, std::uint8_t flags = 0) {
  // The descriptor takes ten bytes: the separator 0x2C, then left, top, width and height at two
  // bytes each, and the flags. Both offsets are zero, so a frame fits the screen exactly when its
  // width and height do.
  out.push_back(0x2C);
  put16(out, 0);
  put16(out, 0);
  put16(out, width);
  put16(out, height);
  out.push_back(flags);
  // The low three bits n of the flags size the local table at 2^(n+1) colours of three bytes. With
  // 0x81 n is 1, which gives 4 colours and 12 zero bytes.
  if ((flags & 0x80) != 0) out.insert(out.end(), 3 * (std::size_t{1} << ((flags & 7) + 1)), 0);
  // Minimum code size 2, one sub-block that declares two bytes, and the zero length that ends the
  // data.
  out.insert(out.end(), {0x02, 0x02, 0x4C, 0x01, 0x00});
}

// A graphic control extension of eight bytes, with a delay of 10 hundredths of a second and no
// transparent colour.
void rawControl(Bytes& out) { out.insert(out.end(), {0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00}); }

// Each frame is a control extension and an image, and 0x3B closes the file. One frame makes 19 + 8
// + 15 + 1 = 43 bytes. With `frames` at 0 the trailer follows the screen directly.
Bytes rawGif(unsigned width, unsigned height, unsigned frames, unsigned frameWidth, unsigned frameHeight) {
  Bytes out = rawScreen(width, height);
  for (unsigned i = 0; i < frames; ++i) {
    rawControl(out);
    rawImage(out, frameWidth, frameHeight);
  }
  out.push_back(0x3B);
  return out;
}

// Takes its argument by value, so `small` can be cut several times and stays whole. `drop` must
// not exceed the size, as the unsigned subtraction would wrap to a huge length.
Bytes cut(Bytes bytes, std::size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

// Accepted cases sit on a bound and refused ones go a step past it: 1000 and 1001 frames, 4096 and
// 4097 pixels a side, four and five full frames of 4096 x 4096. The error text keeps "too large"
// apart from "unreadable".
TEST(StickerGifCheck, WalksTheBlocksAndBoundsTheAnimation) {
  const Bytes small = rawGif(16, 16, 1, 16, 16);
  Bytes localTable = rawScreen(16, 16);
  rawImage(localTable, 8, 8, 0x81);
  localTable.push_back(0x3B);
  Bytes localCut = rawScreen(16, 16);
  rawImage(localCut, 8, 8, 0x81);
  // Eight bytes off the end take the five bytes of image data and three of the table, leaving 9 of
  // its 12 bytes.
  localCut.resize(localCut.size() - 8);
  Bytes unknownBlock = rawScreen(16, 16);
  // Zero is none of the block starts 0x21, 0x2C and 0x3B. A walk that skipped it would reach the
  // trailer and accept the data.
  unknownBlock.push_back(0x00);
  unknownBlock.push_back(0x3B);
  Bytes cutTable = rawScreen(16, 16);
  // After the 13 bytes of header and screen, only two of the table's six bytes remain.
  cutTable.resize(15);
  Bytes cutExtension = rawScreen(16, 16);
  // The sub-block declares five bytes, but the data ends after two.
  cutExtension.insert(cutExtension.end(), {0x21, 0xFE, 0x05, 'a', 'b'});

  struct Case {
    const char* name;
    Bytes data;
    unsigned width, height;
    const Error* error;  // null: accepted
  };
  // The cuts of `small` count from its end: 1 removes the trailer, 3 also the terminator and the
  // second data byte, 10 also the rest of the image data and the last four bytes of the
  // descriptor. Twelve bytes are one short of a full header and screen. The area accepted at the
  // bound is 4 x 4096 x 4096 = 67108864 pixels.
  const Case cases[] = {
      {"one frame", small, 16, 16, nullptr},
      {"extensions only", cut(rawGif(16, 16, 0, 1, 1), 0), 16, 16, nullptr},
      {"local colour table", localTable, 16, 16, nullptr},
      {"1000 frames", rawGif(8, 8, 1000, 1, 1), 8, 8, nullptr},
      {"1001 frames", rawGif(8, 8, 1001, 1, 1), 8, 8, &errStickerGifTooLarge},
      {"screen 4096 wide", rawGif(4096, 4, 1, 4096, 4), 4096, 4, nullptr},
      {"screen 4097 wide", rawGif(4097, 4, 1, 8, 4), 4097, 4, &errStickerGifTooLarge},
      {"screen 4097 high", rawGif(4, 4097, 1, 4, 8), 4, 4097, &errStickerGifTooLarge},
      {"area exactly at the bound", rawGif(4096, 4096, 4, 4096, 4096), 4096, 4096, nullptr},
      {"area over the bound", rawGif(4096, 4096, 5, 4096, 4096), 4096, 4096, &errStickerGifTooLarge},
      {"frame of zero width", rawGif(16, 16, 1, 0, 16), 16, 16, &errStickerGifUnreadable},
      {"frame of zero height", rawGif(16, 16, 1, 16, 0), 16, 16, &errStickerGifUnreadable},
      {"frame wider than the screen", rawGif(16, 16, 1, 17, 16), 16, 16, &errStickerGifUnreadable},
      {"frame higher than the screen", rawGif(16, 16, 1, 16, 17), 16, 16, &errStickerGifUnreadable},
      {"no trailer", cut(small, 1), 16, 16, &errStickerGifUnreadable},
      {"cut inside the image data", cut(small, 3), 16, 16, &errStickerGifUnreadable},
      {"cut inside the descriptor", cut(small, 10), 16, 16, &errStickerGifUnreadable},
      {"cut local colour table", localCut, 16, 16, &errStickerGifUnreadable},
      {"cut global colour table", cutTable, 16, 16, &errStickerGifUnreadable},
      {"cut extension", cutExtension, 16, 16, &errStickerGifUnreadable},
      {"unknown block", unknownBlock, 16, 16, &errStickerGifUnreadable},
      {"header only", Bytes(small.begin(), small.begin() + 12), 16, 16, &errStickerGifUnreadable},
  };
  for (const Case& c : cases) {
    auto checked = checkStickerGIFSize(c.data, c.width, c.height);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
    } else {
      // A case accepted by mistake ends the test here, because the next line reads an error that a
      // success does not have.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().text(), c.error->text()) << c.name;
    }
  }
}

// --- Whole conversions ---

struct Decoded {
  int width = 0;
  int height = 0;
  // One entry for each image in file order, in hundredths of a second; `disposals` and `pixels`
  // run parallel to it.
  std::vector<int> delays;
  std::vector<int> disposals;
  // The colour of output frame `frame` at (x, y) of the screen, as red-green-blue; -1 when
  // transparent or outside the frame.
  std::vector<std::vector<long>> pixels;
};

// The read callback for giflib. UserData holds the bytes and the read position, which moves on
// with each call. At the end of the data it returns fewer bytes than asked, which giflib takes as
// a read error, so truncated output makes decode() fail.
int readBytes(GifFileType* gif, GifByteType* out, int n) {
  auto* source = static_cast<std::pair<const Bytes*, std::size_t>*>(gif->UserData);
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), source->first->size() - source->second);
  std::memcpy(out, source->first->data() + source->second, k);
  source->second += k;
  return static_cast<int>(k);
}

// The GIF decoded by giflib, or nullopt when giflib refuses it.
std::optional<Decoded> decode(const Bytes& bytes) {
  // giflib reaches this local through UserData, so it must live until the handle is closed at the
  // end of the function.
  std::pair<const Bytes*, std::size_t> source{&bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, readBytes, &error);
  if (gif == nullptr) return std::nullopt;
  std::optional<Decoded> out;
  // A file that opens but does not decode, or holds no image, leaves `out` empty and still reaches
  // DGifCloseFile, so the handle is released on this path too.
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
    out.emplace();
    out->width = gif->SWidth;
    out->height = gif->SHeight;
    for (int i = 0; i < gif->ImageCount; ++i) {
      const SavedImage& image = gif->SavedImages[i];
      GraphicsControlBlock control{};
      // For an image without a control extension giflib fills in a delay of 0 and no transparent
      // colour (-1), so index 0 is not taken for transparent.
      DGifSavedExtensionToGCB(gif, i, &control);
      out->delays.push_back(control.DelayTime);
      out->disposals.push_back(control.DisposalMode);
      // A frame's own palette goes before the global one. Both can be absent, hence the null check
      // on `map` below.
      const ColorMapObject* map = image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif->SColorMap;
      // Starts at -1 everywhere and receives only this image's pixels. Frames are not composed
      // here, so a colour found in a frame was written into that very frame.
      std::vector<long> frame(static_cast<std::size_t>(gif->SWidth) * static_cast<std::size_t>(gif->SHeight), -1);
      const GifImageDesc& d = image.ImageDesc;
      for (int y = 0; y < d.Height; ++y) {
        for (int x = 0; x < d.Width; ++x) {
          const int sx = d.Left + x, sy = d.Top + y;
          // Without this check a column past the right edge would land in the next row, and a row
          // past the bottom would write beyond the vector.
          if (sx >= gif->SWidth || sy >= gif->SHeight) continue;
          const int index = image.RasterBits[y * d.Width + x];
          if (index == control.TransparentColor || map == nullptr || index >= map->ColorCount) continue;
          const GifColorType c = map->Colors[index];
          frame[static_cast<std::size_t>(sy * gif->SWidth + sx)] = (long{c.Red} << 16) | (c.Green << 8) | c.Blue;
        }
      }
      out->pixels.push_back(std::move(frame));
    }
  }
  DGifCloseFile(gif, &error);
  return out;
}

// A failed build is recorded and empty bytes go on to the caller, since ASSERT cannot be used in a
// function that returns a value.
Bytes gif(const GifOptions& options) {
  auto made = makeGif(options);
  EXPECT_TRUE(made) << made.error().text();
  return made.value_or(Bytes{});
}

// Noise over 256 colours compresses badly, so even a modest picture passes the size limit. Seeds
// run from 1 upwards, one for each frame, so that the frames differ.
GifOptions noise(std::uint16_t width, std::uint16_t height, std::size_t frames) {
  GifOptions o;
  o.width = width;
  o.height = height;
  o.globalPalette = gifPalette(256);
  o.frames.clear();
  for (std::size_t i = 0; i < frames; ++i) {
    GifFrame f;
    f.pattern = GifPattern::Noise;
    f.seed = static_cast<std::uint32_t>(i + 1);
    o.frames.push_back(f);
  }
  return o;
}

// An empty `crop` stands for the whole picture. Otherwise it holds left, top, right and bottom,
// the last two exclusive.
Result<Bytes> compress(const Bytes& data, const std::vector<std::int64_t>& crop = {}) {
  return compressStickerGIF(Context::background(), data, crop);
}

TEST(StickerGif, ASmallGifWithoutCropIsKeptByteForByte) {
  GifOptions o;
  o.width = 300;
  o.height = 300;
  o.loopCount = 0;
  o.frames = {GifFrame{.pattern = GifPattern::Solid}, GifFrame{.delayCs = 20}};
  const Bytes source = gif(o);
  ASSERT_LE(source.size(), kStickerMaxBytes);
  auto out = compress(source);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, source);

  // The same GIF cropped is re-encoded at the crop's size.
  auto cropped = compress(source, {10, 20, 110, 70});
  ASSERT_TRUE(cropped) << cropped.error().text();
  auto decoded = decode(*cropped);
  ASSERT_TRUE(decoded);
  // 110 - 10 = 100 columns and 70 - 20 = 50 rows. The first frame sets no delay, so the expected
  // 10 is the fixture's default.
  EXPECT_EQ(decoded->width, 100);
  EXPECT_EQ(decoded->height, 50);
  EXPECT_EQ(decoded->delays, (std::vector<int>{10, 20}));
}

TEST(StickerGif, AnOversizedSmallGifIsFirstReEncodedAtItsOwnSize) {
  // 300 x 300 whose pixels encode small, padded past the limit by a comment the encoder drops:
  // the re-encoding at the own size fits and keeps the source's palette, so every pixel stays.
  GifOptions o;
  o.width = 300;
  o.height = 300;
  o.frames = {GifFrame{.pattern = GifPattern::Solid}, GifFrame{.left = 10, .top = 10, .width = 50, .height = 50}};
  Bytes source = gif(o);
  // A comment extension of 160 sub-blocks, each a length byte and 200 characters, closed by a zero
  // length: 2 + 160 x 201 + 1 = 32163 bytes.
  Bytes comment{0x21, 0xFE};
  for (int i = 0; i < 160; ++i) {
    comment.push_back(200);
    comment.insert(comment.end(), 200, 'c');
  }
  comment.push_back(0);
  // Goes in before the last byte, the trailer, because a decoder stops reading there.
  source.insert(source.end() - 1, comment.begin(), comment.end());
  ASSERT_GT(source.size(), kStickerMaxBytes);
  auto out = compress(source);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_LE(out->size(), kStickerMaxBytes);
  auto before = decode(source);
  auto after = decode(*out);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->width, 300);
  EXPECT_EQ(after->pixels, before->pixels);
  EXPECT_EQ(after->delays, before->delays);
}

TEST(StickerGif, ALargerGifEndsUnderTheLimitNeverEnlarged) {
  struct Case {
    const char* name;
    GifOptions options;
    // Longest side allowed in the result: 384 after shrinking, or the source's own side where that
    // is smaller, as with 300.
    int maxSide;
  };
  const Case cases[] = {
      {"300 x 300 of noise", noise(300, 300, 1), 300},
      {"900 x 300 of noise, three frames", noise(900, 300, 3), 384},
      {"1200 x 1200 of noise", noise(1200, 1200, 1), 384},
  };
  // For 900 x 300 shrunk to 384 columns, the aspect check expects 384 * 300 / 900 = 128 rows.
  for (const Case& c : cases) {
    const Bytes source = gif(c.options);
    ASSERT_GT(source.size(), kStickerMaxBytes) << c.name;
    auto out = compress(source);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_LE(out->size(), kStickerMaxBytes) << c.name;
    auto decoded = decode(*out);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_LE(std::max(decoded->width, decoded->height), c.maxSide) << c.name;
    // The aspect survives the shrinking.
    EXPECT_EQ(decoded->width * c.options.height / c.options.width, decoded->height) << c.name;
    EXPECT_EQ(decoded->delays.size(), c.options.frames.size()) << c.name;
  }
}

TEST(StickerGif, ManyFramesAreMergedKeepingTheirTime) {
  GifOptions o;
  o.width = 600;
  o.height = 4;
  // The width of 600 forces a re-encoding at 384, which is where the merging happens.
  o.frames.assign(360, GifFrame{.delayCs = 7, .pattern = GifPattern::Solid});
  auto out = compress(gif(o));
  ASSERT_TRUE(out) << out.error().text();
  auto decoded = decode(*out);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 384);
  // Every second frame, and the last one.
  EXPECT_EQ(decoded->delays.size(), 181U);
  // Frames 0, 2, ... 358 make 180 and frame 359 is the 181st. The time of the dropped frames
  // passes to kept ones, so the sum stays at 2520 hundredths of a second.
  EXPECT_EQ(std::accumulate(decoded->delays.begin(), decoded->delays.end(), 0), 360 * 7);
  for (int disposal : decoded->disposals) EXPECT_EQ(disposal, DISPOSE_BACKGROUND);
}

TEST(StickerGif, ShrinkingSamplesPixelCentresOntoTheUniformPalette) {
  // Four bands of colours that lie on the palette's grid, so they come out unchanged.
  GifOptions o;
  o.width = 600;
  o.height = 1;
  o.globalPalette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  GifFrame f;
  // Each colour fills 150 columns: x from 0 to 149 gives index 0, 150 to 299 gives 1, and so on up
  // to 3.
  for (int x = 0; x < 600; ++x) f.pixels.push_back(static_cast<std::uint8_t>(x * 4 / 600));
  o.frames = {f};
  auto out = compress(gif(o));
  ASSERT_TRUE(out) << out.error().text();
  auto decoded = decode(*out);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, 384);
  ASSERT_EQ(decoded->height, 1);
  const long colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  for (int i = 0; i < 384; ++i) {
    // The centre of output column i lies at (i + 0.5) * 600 / 384 in the source, written here in
    // integers. Column 95 gives 149, the last red one, and column 96 gives 150, the first green
    // one.
    const int sourceColumn = 600 * (2 * i + 1) / (2 * 384);
    EXPECT_EQ(decoded->pixels[0][static_cast<std::size_t>(i)], colours[sourceColumn * 4 / 600]) << "column " << i;
  }
}

TEST(StickerGif, TransparencyAndDisposalAreComposedOntoTheCanvas) {
  // A red screen; then a frame whose transparent pixels let the red show; a 2 x 2 green
  // square restored to the background afterwards, so the last frame shows only red.
  GifOptions o;
  o.width = 600;
  o.height = 600;
  o.globalPalette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  GifFrame base;
  base.pixels.assign(600 * 600, 0);
  // Covers columns and rows 100 to 199, which become 64 to 127 at the scale of 384 / 600.
  GifFrame square{.left = 100, .top = 100, .width = 100, .height = 100, .disposal = GifDisposal::Background};
  square.pixels.assign(100 * 100, 1);
  // Every pixel is the transparent index 3, so this frame adds nothing and shows what the square's
  // disposal left behind.
  GifFrame holes{.width = 600, .height = 600, .transparentIndex = 3};
  holes.pixels.assign(600 * 600, 3);
  o.frames = {base, square, holes};
  auto out = compress(gif(o));
  ASSERT_TRUE(out) << out.error().text();
  auto decoded = decode(*out);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->pixels.size(), 3U);
  const int side = decoded->width;
  ASSERT_EQ(side, 384);
  const auto at = [&](std::size_t frame, int x, int y) {
    return decoded->pixels[frame][static_cast<std::size_t>(y * side + x)];
  };
  // 150 * 384 / 600 = 96, in the middle of the scaled square.
  const int inside = 150 * side / 600;
  EXPECT_EQ(at(0, inside, inside), 0xFF0000);
  EXPECT_EQ(at(1, inside, inside), 0x00FF00);
  // Red outside the square shows that the encoder wrote the composed canvas, since the source
  // frame covers only the square and decode() carries nothing over.
  EXPECT_EQ(at(1, 0, 0), 0xFF0000);
  // The square was disposed of to the frame's fill colour; the last frame draws nothing over it.
  EXPECT_EQ(at(2, 0, 0), 0xFF0000);
  EXPECT_EQ(at(2, inside, inside), 0xFF0000);
}

TEST(StickerGif, AnInterlacedFrameComesOutAsTheSamePicture) {
  // 37 rows are not a multiple of 8, so the four interlace passes have unequal lengths: 5, 5, 9
  // and 18 rows.
  GifOptions plain = noise(40, 37, 2);
  plain.frames[1].disposal = GifDisposal::Keep;
  GifOptions interlaced = plain;
  for (auto& f : interlaced.frames) f.interlaced = true;
  // A crop makes both go through decoding and encoding.
  const std::vector<std::int64_t> crop{1, 2, 39, 36};
  auto a = compress(gif(plain), crop);
  auto b = compress(gif(interlaced), crop);
  ASSERT_TRUE(a && b);
  auto da = decode(*a);
  auto db = decode(*b);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->width, 38);
  EXPECT_EQ(da->height, 34);
  EXPECT_EQ(da->pixels, db->pixels);
}

TEST(StickerGif, OddAnimationsComeOutAsValidStickers) {
  struct Case {
    const char* name;
    GifOptions options;
  };
  std::vector<Case> cases;
  {
    GifOptions o = noise(200, 120, 2);
    o.frames[1].interlaced = true;
    cases.push_back({"interlaced", o});
  }
  {
    GifOptions o = noise(700, 100, 3);
    // With no global table to fall back on, the colours must come from each frame.
    o.globalPalette.clear();
    for (auto& f : o.frames) f.localPalette = gifPalette(256);
    cases.push_back({"local palettes only", o});
  }
  {
    GifOptions o = noise(200, 200, 2);
    // Frame 0 uses its local table and frame 1 has none, so a local table must not stick to the
    // frames after it.
    o.frames[0].localPalette = gifPalette(256);
    o.frames[0].pattern = GifPattern::Solid;
    cases.push_back({"a local palette, then the global one", o});
  }
  {
    GifOptions o = noise(640, 480, 4);
    // The right edge is 600 + 100 = 700 of 640 and the bottom edge 500 of 480, so only 40 x 80
    // pixels land on the canvas.
    o.frames[1] = GifFrame{.left = 600, .top = 400, .width = 100, .height = 100, .disposal = GifDisposal::Previous};
    o.frames[2].disposal = GifDisposal::Background;
    o.frames[2].transparentIndex = 5;
    cases.push_back({"frame beyond the canvas, odd disposals", o});
  }
  {
    GifOptions o;
    o.width = 1;
    o.height = 1;
    cases.push_back({"one pixel", o});
  }
  for (const Case& c : cases) {
    auto out = compress(gif(c.options));
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_LE(out->size(), kStickerMaxBytes) << c.name;
    auto decoded = decode(*out);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->delays.size(), c.options.frames.size()) << c.name;
  }
}

TEST(StickerGif, RefusalsHaveTheirTexts) {
  GifOptions small;
  const Bytes good = gif(small);
  GifOptions damaged;
  damaged.frames = {GifFrame{.damage = GifDamage::LzwCutShort}};
  Bytes zeroScreen = good;
  // Bytes 6 and 7 are the screen's width, so it becomes 0 while the height stays.
  zeroScreen[6] = zeroScreen[7] = 0;
  Bytes otherVersion = good;
  otherVersion[4] = '4';
  Bytes garbage = good;
  // Keeps the 13 bytes of header and screen. The 0x55 bytes put after them start no kind of block.
  garbage.resize(13);
  garbage.insert(garbage.end(), 40, 0x55);

  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::int64_t> crop;
    const Error& error;
  };
  // {10, 10, 10, 50} is 10 - 10 = 0 columns wide. The 1001 frames are 1 x 1 each, so their number
  // alone is too much.
  const Case cases[] = {
      {"LZW data cut short", gif(damaged), {}, errStickerGifUnreadable},
      {"zero screen", zeroScreen, {}, errStickerGifUnreadable},
      {"a version that is not 87a or 89a", otherVersion, {}, errStickerGifUnreadable},
      {"blocks of garbage", garbage, {}, errStickerGifUnreadable},
      {"header only", Bytes(good.begin(), good.begin() + 8), {}, errStickerGifUnreadable},
      {"1001 frames", gif(GifOptions{.frames = std::vector<GifFrame>(1001, GifFrame{.width = 1, .height = 1})}),
       {}, errStickerGifTooLarge},
      {"empty crop area", good, {10, 10, 10, 50}, errStickerGifCrop},
      {"crop past the right edge", good, {0, 0, 17, 16}, errStickerGifCrop},
      {"crop past the bottom", good, {0, 0, 16, 17}, errStickerGifCrop},
      {"negative crop", good, {-1, 0, 8, 8}, errStickerGifCrop},
      {"three crop values", good, {1, 2, 3}, errStickerGifCrop},
  };
  for (const Case& c : cases) {
    auto out = compress(c.data, c.crop);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().text(), c.error.text()) << c.name;
  }
}

TEST(StickerGif, ACancelledCallStops) {
  // Cancelled before the call, so the outcome does not depend on timing. The noise is 600 pixels
  // wide and has to be re-encoded, so it cannot be handed back untouched. compress() would not do
  // here, as it passes the background context.
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto out = compressStickerGIF(ctx, gif(noise(600, 600, 2)), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), ctx.err()->text());
}

}  // namespace
}  // namespace mervik::test
