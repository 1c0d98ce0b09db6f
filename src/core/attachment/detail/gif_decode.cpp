/*
 * Checks that a GIF held in memory can be decoded to its end, without keeping any picture.
 * gifDecodes opens it through readBytes and walks the records in file order: images go to
 * frameDecodes, extensions to skipExtension, and the trailer ends the walk. giflib keeps its
 * position in the stream, so each record must be consumed completely before the next type is asked
 * for.
 */
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/attachment/detail/image_decoders.hpp"

namespace mervik::detail {
namespace {

struct MemorySource {
  ByteView bytes;
  std::size_t pos = 0;
};

// A short read makes giflib fail the record it is reading.
int readBytes(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<MemorySource*>(gif->UserData);
  if (length <= 0) return 0;
  // The subtraction cannot wrap, since pos grows only by n, which is never more than what remains.
  const std::size_t n = std::min(static_cast<std::size_t>(length), source->bytes.size() - source->pos);
  std::memcpy(out, source->bytes.data() + source->pos, n);
  source->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

bool skipExtension(GifFileType* gif) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
  // An extension is a chain of data blocks, and giflib reports its end with a null block.
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

bool frameDecodes(GifFileType* gif, std::vector<GifPixelType>& row) {
  if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
  const GifImageDesc& frame = gif->Image;
  if (frame.Width <= 0 || frame.Height <= 0) return false;
  // A canvas 100 wide refuses a frame with Left 60 and Width 50, since 110 lies beyond its edge.
  if (frame.Left < 0 || frame.Top < 0 || frame.Left + frame.Width > gif->SWidth ||
      frame.Top + frame.Height > gif->SHeight) {
    return false;
  }
  // A frame's own palette takes precedence over the global one.
  const ColorMapObject* palette = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (palette == nullptr) return false;
  row.resize(static_cast<std::size_t>(frame.Width));
  // Interlaced frames store their rows in another order, which does not matter here: only the row
  // count and the index values are checked.
  for (int y = 0; y < frame.Height; ++y) {
    if (DGifGetLine(gif, row.data(), frame.Width) == GIF_ERROR) return false;
    if (std::any_of(row.begin(), row.end(), [&](GifPixelType index) { return index >= palette->ColorCount; })) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool gifDecodes(ByteView bytes, std::uint32_t maxSide) {
  MemorySource source{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, readBytes, &error));
  if (!gif) return false;
  // The signs are tested first, so the casts to unsigned never see a negative size.
  if (gif->SWidth <= 0 || gif->SHeight <= 0 || static_cast<std::uint32_t>(gif->SWidth) > maxSide ||
      static_cast<std::uint32_t>(gif->SHeight) > maxSide) {
    return false;
  }
  std::vector<GifPixelType> row;
  std::size_t frames = 0;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return false;
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE:
        if (!frameDecodes(gif.get(), row)) return false;
        ++frames;
        break;
      case EXTENSION_RECORD_TYPE:
        if (!skipExtension(gif.get())) return false;
        break;
      case TERMINATE_RECORD_TYPE:
        return frames > 0;
      default:
        return false;
    }
  }
}

}  // namespace mervik::detail
