// The GIF sticker pipeline after the structure check: giflib decodes the frames, an optional
// crop cuts them, and either the animation is re-encoded at its own size or the ladder of
// smaller sizes, fewer colours and fewer frames is walked until an encoding fits. Resizing is
// nearest-neighbour onto a fixed uniform palette, so a ladder step costs one pass over the frames.

#include "core/client/stickers/sticker_gif.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace mervik {

namespace {

using Palette = std::vector<GifColorType>;

// One picture of the animation, placed at (left, top) on the shared canvas. `pixels` holds width x
// height entries, and the code that cuts, resizes and encodes frames indexes it on that basis.
struct StickerFrame {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  Palette localPalette;  // empty: the frame uses the global palette
  int transparent = NO_TRANSPARENT_COLOR;
  int disposal = DISPOSAL_UNSPECIFIED;
  int delay = 0;  // hundredths of a second
  std::vector<std::uint8_t> pixels;  // palette indices, row by row
};

struct StickerAnimation {
  int width = 0;
  int height = 0;
  Palette globalPalette;
  int background = 0;
  std::optional<int> loopCount;
  std::vector<StickerFrame> frames;

  // The result is empty when neither palette exists; cropping and encoding each handle that case.
  const Palette& paletteOf(const StickerFrame& frame) const {
    return frame.localPalette.empty() ? globalPalette : frame.localPalette;
  }
};

// One rung of the ladder: the longer side in pixels, the colour steps per channel, and n to keep
// every n-th frame.
struct Step {
  unsigned side;
  unsigned levels;
  unsigned frameStep;
};

// Walked from the top, so the first encoding that fits is the least reduced one. Six levels make 6
// x 6 x 6 = 216 colours plus the transparent entry, 217 in all. Seven would make 344, more than a
// byte index can hold.
constexpr std::array<Step, 10> kLadder{{{384, 6, 1},
                                        {256, 6, 1},
                                        {176, 6, 1},
                                        {128, 5, 1},
                                        {96, 4, 1},
                                        {96, 4, 2},
                                        {72, 4, 2},
                                        {56, 3, 3},
                                        {40, 3, 4},
                                        {24, 3, 8}}};

// A GIF stores a frame's delay in 16 bits, so a sum of delays must not pass this.
constexpr int kMaxDelay = 65535;

// GIF numbers are stored low byte first: 0x2C 0x01 gives 44 + 256 = 300. The caller makes sure
// that at + 1 lies inside the data.
unsigned le16(ByteView data, std::size_t at) { return data[at] | (static_cast<unsigned>(data[at + 1]) << 8); }

// --- Decoding ---

struct MemoryReader {
  ByteView data;
  std::size_t pos = 0;
};

// The read callback for giflib. It hands out at most what is left, so `pos` does not pass the end;
// the short count tells giflib that the data has run out.
int readMemory(GifFileType* gif, GifByteType* out, int wanted) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(wanted, 0)), reader->data.size() - reader->pos);
  std::memcpy(out, reader->data.data() + reader->pos, n);
  reader->pos += n;
  return static_cast<int>(n);
}

// Copies the colours, because giflib's own map is freed with the file. A missing map becomes an
// empty palette, which a frame reads as "use the global one".
Palette paletteOf(const ColorMapObject* map) {
  if (map == nullptr || map->Colors == nullptr || map->ColorCount <= 0) return {};
  return Palette(map->Colors, map->Colors + map->ColorCount);
}

// The NETSCAPE2.0 loop count among `blocks`.
std::optional<int> loopCountOf(const ExtensionBlock* blocks, int count) {
  // giflib keeps the application name and the data after it as neighbouring entries, so each pair
  // is tested together and the last entry alone cannot match.
  for (int i = 0; i + 1 < count; ++i) {
    const ExtensionBlock& head = blocks[i];
    const ExtensionBlock& sub = blocks[i + 1];
    if (head.Function == APPLICATION_EXT_FUNC_CODE && head.ByteCount == 11 &&
        std::memcmp(head.Bytes, "NETSCAPE2.0", 11) == 0 && sub.Function == CONTINUE_EXT_FUNC_CODE &&
        sub.ByteCount >= 3 && sub.Bytes[0] == 1) {
      // Low byte first: the data 1, 5, 0 means a count of 5. A count of 0 means looping without
      // end.
      return sub.Bytes[1] | (sub.Bytes[2] << 8);
    }
  }
  return std::nullopt;
}

// Closes the file on every way out of decodeGif, freeing the images and maps that giflib still
// owns.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

Result<StickerAnimation> decodeGif(const Context& ctx, ByteView data) {
  // Declared before `gif`, so it is destroyed after it: giflib holds a pointer to the reader until
  // the file is closed.
  MemoryReader reader{data};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readMemory, &error));
  // DGifSlurp reads the whole file in one call, so a cancelled context is noticed only afterwards.
  if (!gif || DGifSlurp(gif.get()) != GIF_OK) return fail(errStickerGifUnreadable);
  if (auto stopped = ctx.err()) return fail(*stopped);
  StickerAnimation animation;
  animation.width = gif->SWidth;
  animation.height = gif->SHeight;
  animation.globalPalette = paletteOf(gif->SColorMap);
  animation.background = gif->SBackGroundColor;
  if (gif->ImageCount <= 0 || animation.width <= 0 || animation.height <= 0) return fail(errStickerGifUnreadable);
  animation.frames.reserve(static_cast<std::size_t>(gif->ImageCount));
  for (int i = 0; i < gif->ImageCount; ++i) {
    SavedImage& saved = gif->SavedImages[i];
    const GifImageDesc& desc = saved.ImageDesc;
    if (saved.RasterBits == nullptr || desc.Width <= 0 || desc.Height <= 0) return fail(errStickerGifUnreadable);
    StickerFrame frame;
    frame.left = desc.Left;
    frame.top = desc.Top;
    frame.width = desc.Width;
    frame.height = desc.Height;
    frame.localPalette = paletteOf(desc.ColorMap);
    GraphicsControlBlock control{};
    // Fails for a frame without a graphics control block; the frame then keeps its defaults: no
    // transparency, unspecified disposal and no delay.
    if (DGifSavedExtensionToGCB(gif.get(), i, &control) == GIF_OK) {
      frame.transparent = control.TransparentColor;
      frame.disposal = control.DisposalMode;
      frame.delay = control.DelayTime;
    }
    const std::size_t area = static_cast<std::size_t>(desc.Width) * static_cast<std::size_t>(desc.Height);
    frame.pixels.assign(saved.RasterBits, saved.RasterBits + area);
    // Each raster is released once copied, so the decoded animation is held only once.
    std::free(saved.RasterBits);
    // Cleared so that closing the file does not free the same raster again.
    saved.RasterBits = nullptr;
    // giflib attaches the blocks read ahead of an image to that image, so the count usually turns
    // up with the first frame. The first one found wins; blocks after the last image are tried
    // only when no frame had one.
    if (!animation.loopCount) animation.loopCount = loopCountOf(saved.ExtensionBlocks, saved.ExtensionBlockCount);
    animation.frames.push_back(std::move(frame));
  }
  if (!animation.loopCount) animation.loopCount = loopCountOf(gif->ExtensionBlocks, gif->ExtensionBlockCount);
  return animation;
}

// --- Cropping ---

Result<void> cropAnimation(StickerAnimation& animation, const std::vector<std::int64_t>& crop) {
  // The four numbers are left, top, right and bottom, with right and bottom exclusive: 10, 0, 60,
  // 40 cuts a picture of 50 x 40.
  if (crop.size() != 4) return fail(errStickerGifCrop);
  const std::int64_t left = crop[0], top = crop[1], right = crop[2], bottom = crop[3];
  if (!(0 <= left && left < right && right <= animation.width && 0 <= top && top < bottom &&
        bottom <= animation.height)) {
    return fail(errStickerGifCrop);
  }
  for (StickerFrame& frame : animation.frames) {
    // The overlap of frame and crop in canvas coordinates. A frame at left 10 and 50 wide, under a
    // crop from 20 to 100, gives x0 = 20 and x1 = 60.
    const std::int64_t x0 = std::max<std::int64_t>(frame.left, left);
    const std::int64_t x1 = std::min<std::int64_t>(frame.left + frame.width, right);
    const std::int64_t y0 = std::max<std::int64_t>(frame.top, top);
    const std::int64_t y1 = std::min<std::int64_t>(frame.top + frame.height, bottom);
    if (x0 >= x1 || y0 >= y1) {
      // Outside the crop: a transparent pixel that keeps the frame's timing.
      if (animation.paletteOf(frame).empty()) frame.localPalette = Palette(2, GifColorType{0, 0, 0});
      frame.left = frame.top = 0;
      frame.width = frame.height = 1;
      frame.transparent = 0;
      // The old disposal could only change the frame's own area, which lies outside the crop, so
      // leaving the canvas alone gives the same picture.
      frame.disposal = DISPOSE_DO_NOT;
      frame.pixels.assign(1, 0);
      continue;
    }
    const int width = static_cast<int>(x1 - x0);
    const int height = static_cast<int>(y1 - y0);
    std::vector<std::uint8_t> cut(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
      // Canvas coordinates become an offset within the frame's own rows: with x0 = 20 and the
      // frame at left 10, copying starts 10 pixels into each row.
      const std::size_t from = static_cast<std::size_t>(y0 + y - frame.top) * static_cast<std::size_t>(frame.width) +
                               static_cast<std::size_t>(x0 - frame.left);
      std::copy_n(frame.pixels.begin() + static_cast<std::ptrdiff_t>(from), width,
                  cut.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * width));
    }
    frame.pixels = std::move(cut);
    // Positions now count from the crop's corner. A frame that began left of the crop lands at 0,
    // and one at 30 under a crop from 20 lands at 10.
    frame.left = static_cast<int>(x0 - left);
    frame.top = static_cast<int>(y0 - top);
    frame.width = width;
    frame.height = height;
  }
  animation.width = static_cast<int>(right - left);
  animation.height = static_cast<int>(bottom - top);
  return {};
}

// --- Resizing ---

// A channel of 8 bits on `levels` steps, through its 16-bit value: round((levels - 1) x c / 65535).
unsigned quantiseChannel(unsigned value8, unsigned levels) {
  const std::uint64_t value16 = std::uint64_t{value8} * 257;
  // Doubling and adding 65535 rounds to the nearest step in whole numbers. For 128 on 6 levels,
  // the 16-bit value is 32896 and (5 x 32896 x 2 + 65535) / 131070 gives 3.
  return static_cast<unsigned>(((levels - 1) * value16 * 2 + 65535) / (2 * 65535));
}

// Reads the three steps as digits in base `levels`, plus 1 because entry 0 is the transparent one.
// White on 6 levels is 1 + (5 x 6 + 5) x 6 + 5 = 216, the last entry, so the result still fits a
// byte.
std::uint8_t quantise(const GifColorType& color, unsigned levels) {
  const unsigned r = quantiseChannel(color.Red, levels);
  const unsigned g = quantiseChannel(color.Green, levels);
  const unsigned b = quantiseChannel(color.Blue, levels);
  return static_cast<std::uint8_t>(1 + (r * levels + g) * levels + b);
}

// Entry 0 transparent, then every (r, g, b) on `levels` steps per channel.
Palette uniformPalette(unsigned levels) {
  Palette palette{GifColorType{0, 0, 0}};
  // Spreads the steps over the full range: 6 levels give 0, 51, 102, 153, 204, 255 and 4 levels
  // give 0, 85, 170, 255.
  const auto channel = [levels](unsigned v) { return static_cast<GifByteType>(v * 255 / (levels - 1)); };
  // Red outermost and blue innermost: this order must match the index formula in quantise, or
  // pixels would point at the wrong colours.
  for (unsigned r = 0; r < levels; ++r) {
    for (unsigned g = 0; g < levels; ++g) {
      for (unsigned b = 0; b < levels; ++b) palette.push_back(GifColorType{channel(r), channel(g), channel(b)});
    }
  }
  return palette;
}

// The first and one-past-last new positions whose sampling position (in `map`) lies in [from, to).
std::pair<std::size_t, std::size_t> covered(const std::vector<int>& map, int from, int to) {
  // Binary search, so `map` must be in rising order, as the sampling tables are. With 1, 3, 5, 7,
  // 9 and the range 4 to 8, the answer is 2 and 4, the positions sampling 5 and 7. A frame that
  // falls between two samples gives an empty range.
  const auto first = std::lower_bound(map.begin(), map.end(), from);
  const auto last = std::lower_bound(first, map.end(), to);
  return {static_cast<std::size_t>(first - map.begin()), static_cast<std::size_t>(last - map.begin())};
}

}  // namespace

namespace {

// Replays the animation on one small canvas and emits copies of the whole canvas. Source frames
// may cover only part of the picture, so each one is drawn and disposed of even when it is not
// emitted. `source` must hold at least one frame, which decodeGif guarantees; `levels` must be 2
// or more and `step` 1 or more.
Result<StickerAnimation> resizeStickerGIF(const Context& ctx, const StickerAnimation& source, unsigned target,
                                          unsigned levels, unsigned step) {
  const auto width = static_cast<unsigned>(source.width);
  const auto height = static_cast<unsigned>(source.height);
  const unsigned longer = std::max(width, height);
  // Keeps a ladder step from enlarging a picture that is already smaller.
  target = std::min(target, longer);
  // The longer side becomes `target` and the other follows in proportion, rounded down: 400 x 300
  // at 256 gives 256 x 192. A very thin picture, such as 1000 x 2 at 24, would reach 0, hence the
  // minimum of 1.
  const unsigned newWidth = std::max(1U, width * target / longer);
  const unsigned newHeight = std::max(1U, height * target / longer);
  std::vector<int> columns(newWidth);
  std::vector<int> rows(newHeight);
  // Samples the middle of each new pixel's share of the source: 10 columns shrunk to 5 read
  // columns 1, 3, 5, 7 and 9.
  for (unsigned i = 0; i < newWidth; ++i) columns[i] = static_cast<int>(width * (2 * i + 1) / (2 * newWidth));
  for (unsigned j = 0; j < newHeight; ++j) rows[j] = static_cast<int>(height * (2 * j + 1) / (2 * newHeight));

  StickerAnimation out;
  out.width = static_cast<int>(newWidth);
  out.height = static_cast<int>(newHeight);
  out.globalPalette = uniformPalette(levels);
  out.loopCount = source.loopCount;
  std::uint8_t background = 0;
  // A background index outside the global palette leaves 0, which is transparent.
  if (source.background >= 0 && static_cast<std::size_t>(source.background) < source.globalPalette.size()) {
    background = quantise(source.globalPalette[static_cast<std::size_t>(source.background)], levels);
  }

  std::vector<std::uint8_t> canvas(std::size_t{newWidth} * newHeight, 0);
  std::vector<std::uint8_t> saved;
  const std::size_t last = source.frames.size() - 1;
  for (std::size_t k = 0; k < source.frames.size(); ++k) {
    if (auto stopped = ctx.err()) return fail(*stopped);
    const StickerFrame& frame = source.frames[k];
    const Palette& palette = source.paletteOf(frame);
    std::array<std::uint8_t, 256> map{};  // indices beyond the palette stay transparent
    for (std::size_t index = 0; index < std::min<std::size_t>(palette.size(), map.size()); ++index) {
      map[index] = static_cast<int>(index) == frame.transparent ? 0 : quantise(palette[index], levels);
    }
    const bool hasTransparent = frame.transparent >= 0 && static_cast<std::size_t>(frame.transparent) < palette.size();
    // What this frame's area returns to under background disposal: transparent if the frame itself
    // has a transparent colour, otherwise the animation's background.
    const std::uint8_t fill = hasTransparent ? 0 : background;
    // Only the first frame prepares the canvas; later frames draw on what the earlier ones left.
    if (k == 0 && fill != 0) std::fill(canvas.begin(), canvas.end(), fill);

    const auto [i0, i1] = covered(columns, frame.left, frame.left + frame.width);
    const auto [j0, j1] = covered(rows, frame.top, frame.top + frame.height);
    // Taken before drawing, because this disposal goes back to the picture as it was without the
    // frame.
    if (frame.disposal == DISPOSE_PREVIOUS) saved = canvas;
    for (std::size_t j = j0; j < j1; ++j) {
      // Positions in the covered range sample inside the frame, so this difference lies between 0
      // and the frame's height less one.
      const std::size_t sourceRow = static_cast<std::size_t>(rows[j] - frame.top) * static_cast<std::size_t>(frame.width);
      for (std::size_t i = i0; i < i1; ++i) {
        const std::uint8_t color = map[frame.pixels[sourceRow + static_cast<std::size_t>(columns[i] - frame.left)]];
        // Transparent pixels are skipped, so what earlier frames drew there stays visible.
        if (color != 0) canvas[j * newWidth + i] = color;
      }
    }

    int delay = frame.delay;
    // Once frames are merged, delays of 0 and 1 count as 10 hundredths, the time browsers commonly
    // give such frames. With a step of 1 the delay passes through unchanged.
    if (step > 1 && delay < 2) delay = 10;
    // Frame 0 is emitted whatever the step, so a dropped frame has a previous one to add its time
    // to. The last is emitted too, so the animation ends on its final picture.
    bool emit = k % step == 0 || k == last;
    if (!emit) {
      StickerFrame& previous = out.frames.back();
      // A dropped frame gives its time to the last emitted one. Four frames of 5 at step 2 become
      // 10, 5 and 5, still 20 in total. When the sum would pass the limit, the frame is emitted
      // instead.
      if (previous.delay + delay <= kMaxDelay) {
        previous.delay += delay;
      } else {
        emit = true;
      }
    }
    if (emit) {
      StickerFrame copy;
      copy.width = out.width;
      copy.height = out.height;
      copy.transparent = 0;
      // Each emitted frame is a complete picture, so the one before must be cleared first;
      // otherwise its pixels would show through the transparent parts.
      copy.disposal = DISPOSE_BACKGROUND;
      copy.delay = delay;
      copy.pixels = canvas;
      out.frames.push_back(std::move(copy));
    }

    // Disposal comes after the copy was taken: it shapes what the next frame is drawn on, not what
    // this one shows.
    if (frame.disposal == DISPOSE_BACKGROUND) {
      for (std::size_t j = j0; j < j1; ++j) {
        std::fill(canvas.begin() + static_cast<std::ptrdiff_t>(j * newWidth + i0),
                  canvas.begin() + static_cast<std::ptrdiff_t>(j * newWidth + i1), fill);
      }
    } else if (frame.disposal == DISPOSE_PREVIOUS) {
      canvas = saved;
    }
  }
  return out;
}

// --- Encoding ---

// stickerGIFBuffer: giflib's output goes here, and a write that would pass the sticker limit
// fails, which stops the encoder at once.
struct StickerGifBuffer {
  Bytes bytes;
  bool overflowed = false;
};

// The write callback for giflib. The size is tested before the insert, so `bytes` stays within the
// limit, and a return of 0 for a non-empty write makes giflib report failure.
int writeCapped(GifFileType* gif, const GifByteType* data, int length) {
  auto* buffer = static_cast<StickerGifBuffer*>(gif->UserData);
  const auto n = static_cast<std::size_t>(std::max(length, 0));
  if (buffer->bytes.size() + n > kStickerMaxBytes) {
    buffer->overflowed = true;
    return 0;
  }
  buffer->bytes.insert(buffer->bytes.end(), data, data + n);
  return length;
}

struct MapFreer {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColorMap = std::unique_ptr<ColorMapObject, MapFreer>;

// A colour map of `palette` padded with black to the power of two giflib requires.
ColorMap colorMap(const Palette& palette) {
  // Doubles from 2 until the palette fits, stopping at 256: 28 colours take 32 entries, 126 take
  // 128 and 217 take 256.
  std::size_t size = 2;
  while (size < palette.size() && size < 256) size *= 2;
  Palette padded(size, GifColorType{0, 0, 0});
  std::copy_n(palette.begin(), std::min(palette.size(), size), padded.begin());
  // GifMakeMapObject copies the colours, so `padded` may go out of scope here.
  return ColorMap(GifMakeMapObject(static_cast<int>(size), padded.data()));
}

// Writes the parts in the order the format needs: the screen, the loop count, then for each frame
// its control block, descriptor and lines. It stops at the first failed write and leaves closing
// the file to the caller.
bool encodeInto(GifFileType* gif, const StickerAnimation& animation) {
  // Must come before the screen descriptor, which writes the version; the loop and graphics
  // control extensions belong to GIF89a.
  EGifSetGifVersion(gif, true);
  ColorMap global = animation.globalPalette.empty() ? nullptr : colorMap(animation.globalPalette);
  // An index beyond the colour map, or one without a global map, falls back to 0.
  const int background = global && animation.background < global->ColorCount ? animation.background : 0;
  if (EGifPutScreenDesc(gif, animation.width, animation.height, 8, background, global.get()) != GIF_OK) return false;
  if (animation.loopCount) {
    // The same layout that loopCountOf reads: the id 1, then the count with its low byte first. A
    // count of 300 is written as 1, 44, 1.
    const std::array<GifByteType, 3> loop{1, static_cast<GifByteType>(*animation.loopCount & 0xFF),
                                          static_cast<GifByteType>((*animation.loopCount >> 8) & 0xFF)};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_OK ||
        EGifPutExtensionBlock(gif, static_cast<int>(loop.size()), loop.data()) != GIF_OK ||
        EGifPutExtensionTrailer(gif) != GIF_OK) {
      return false;
    }
  }
  std::vector<GifPixelType> row;
  for (const StickerFrame& frame : animation.frames) {
    // The control block applies to the next image in the stream, so it is written directly before
    // the frame's descriptor.
    GraphicsControlBlock control{};
    control.DisposalMode = frame.disposal;
    control.UserInputFlag = false;
    control.DelayTime = frame.delay;
    control.TransparentColor = frame.transparent;
    std::array<GifByteType, 4> extension{};
    const std::size_t length = EGifGCBToExtension(&control, extension.data());
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension.data()) != GIF_OK) {
      return false;
    }
    ColorMap local;
    if (!frame.localPalette.empty()) {
      local = colorMap(frame.localPalette);
    } else if (!global) {
      // With neither a global nor a local palette, the frame gets a small black one, so that an
      // image is not written without any colour map.
      local = colorMap(Palette(2, GifColorType{0, 0, 0}));
    }
    if (EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, false, local.get()) != GIF_OK) {
      return false;
    }
    // giflib masks the line in place, so it gets a copy.
    for (int y = 0; y < frame.height; ++y) {
      // Rows lie one after another without padding, so row y starts at y x width.
      const auto from = frame.pixels.begin() + static_cast<std::ptrdiff_t>(y) * frame.width;
      row.assign(from, from + frame.width);
      if (EGifPutLine(gif, row.data(), frame.width) != GIF_OK) return false;
    }
    // giflib keeps its copy of a local map until the next frame with one, and drops it
    // unfreed when the next frame has none; the frame is written, so the copy can go now.
    if (gif->Image.ColorMap != nullptr) {
      GifFreeMapObject(gif->Image.ColorMap);
      gif->Image.ColorMap = nullptr;
    }
  }
  return true;
}

// The animation encoded into a fresh capped buffer; errStickerGifNoFit when it does not fit.
Result<Bytes> encodeSticker(const StickerAnimation& animation) {
  // giflib keeps a pointer to this buffer, which must therefore live until the file is closed.
  StickerGifBuffer buffer;
  int error = 0;
  GifFileType* gif = EGifOpen(&buffer, writeCapped, &error);
  if (gif == nullptr) return fail(errStickerGifNoFit);
  const bool written = encodeInto(gif, animation);
  // Closed even after a failed write, since this also frees giflib's state. Closing writes the
  // trailer as well, so it can hit the limit itself and its result counts.
  const bool closed = EGifCloseFile(gif, &error) == GIF_OK;
  if (!written || !closed || buffer.overflowed) return fail(errStickerGifNoFit);
  return std::move(buffer.bytes);
}

}  // namespace

// Tries the gentlest result first: the file unchanged, then a re-encoding at its own size, then
// the ladder. An encoding that does not fit leads to the next attempt; unreadable data, a bad crop
// or a stopped context ends the work at once.
Result<Bytes> compressStickerGIF(const Context& ctx, ByteView data, const std::vector<std::int64_t>& crop) {
  if (auto stopped = ctx.err()) return fail(*stopped);
  // giflib reads any "GIF" version; only the two real ones are stickers.
  if (data.size() < 10 || !isStickerGif(data)) return fail(errStickerGifUnreadable);
  // The header holds the canvas width at byte 6 and the height at byte 8; the length test above
  // covers all four bytes.
  const unsigned width = le16(data, 6);
  const unsigned height = le16(data, 8);
  if (width == 0 || height == 0) return fail(errStickerGifUnreadable);
  // Works on the raw bytes before giflib sees them, so a file it refuses costs no decoding.
  if (auto checked = checkStickerGIFSize(data, width, height); !checked) return fail(checked.error());
  auto animation = decodeGif(ctx, data);
  if (!animation) return fail(animation.error());
  if (!crop.empty()) {
    if (auto cut = cropAnimation(*animation, crop); !cut) return fail(cut.error());
  }
  // Measured after the crop, so a large animation cut down to a small area can still keep its own
  // size.
  const unsigned longer = static_cast<unsigned>(std::max(animation->width, animation->height));
  if (longer <= kStickerGifKeepSide) {
    // The original bytes are returned only without a crop, because after one they no longer match
    // the picture wanted.
    if (crop.empty() && data.size() <= kStickerMaxBytes) return Bytes(data.begin(), data.end());
    if (auto encoded = encodeSticker(*animation)) return encoded;
  }
  const std::size_t frames = animation->frames.size();
  // Division rounded up: the smallest step that brings the frame count down to about the output
  // limit. If that limit were 50, 120 frames would give (120 + 49) / 50 = 3.
  const auto fewest = static_cast<unsigned>((frames + kStickerGifOutputFrames - 1) / kStickerGifOutputFrames);
  for (const Step& step : kLadder) {
    // Each rung starts from the full decoded animation, not from the rung before, so losses do not
    // add up. The larger of the two steps applies, so long animations are thinned even on the
    // first rung.
    auto resized = resizeStickerGIF(ctx, *animation, step.side, step.levels, std::max(step.frameStep, fewest));
    // Resizing fails only when the context has stopped, so there is no point in trying a smaller
    // rung.
    if (!resized) return fail(resized.error());
    if (auto encoded = encodeSticker(*resized)) return encoded;
  }
  return fail(errStickerGifNoFit);
}

}  // namespace mervik
