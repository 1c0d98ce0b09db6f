// The hand-written walk over a GIF's blocks that runs before any decoding: it reads only sizes
// and lengths, so its cost is one pass over the bytes whatever the animation holds.

#include "core/client/stickers/sticker_gif.hpp"

#include <string_view>

namespace mervik {

const Error errStickerGifUnreadable("Не удалось открыть GIF. Проверьте, что файл не повреждён");
const Error errStickerGifTooLarge(
    "GIF слишком большой для обработки. Попробуйте уменьшить его разрешение или длительность");
const Error errStickerGifNoFit("Не удалось сжать GIF до 30 КБ. Попробуйте более короткую анимацию");
const Error errStickerGifCrop("Некорректная область обрезки GIF");

namespace {

constexpr std::uint8_t kExtension = 0x21;
constexpr std::uint8_t kImage = 0x2C;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::size_t kScreenEnd = 13;
constexpr std::size_t kImageDescriptor = 10;

unsigned le16(ByteView data, std::size_t at) { return data[at] | (static_cast<unsigned>(data[at + 1]) << 8); }

// Bytes of the colour table that `flags` announces (bit 7 set: 3 x 2^(n+1), n its low bits).
std::size_t colorTableBytes(std::uint8_t flags) {
  return (flags & 0x80) != 0 ? 3 * (std::size_t{1} << ((flags & 0x07) + 1)) : 0;
}

// Moves `pos` past a chain of data sub-blocks and its terminator; false when it is cut short.
bool skipSubBlocks(ByteView data, std::size_t& pos) {
  while (true) {
    if (pos >= data.size()) return false;
    const std::size_t length = data[pos++];
    if (length == 0) return true;
    if (data.size() - pos < length) return false;
    pos += length;
  }
}

}  // namespace

bool isStickerGif(ByteView data) {
  if (data.size() < 6) return false;
  const std::string_view head(reinterpret_cast<const char*>(data.data()), 6);
  return head == "GIF87a" || head == "GIF89a";
}

Result<void> checkStickerGIFSize(ByteView data, unsigned width, unsigned height) {
  if (width > kStickerGifMaxSide || height > kStickerGifMaxSide) return fail(errStickerGifTooLarge);
  if (data.size() < kScreenEnd) return fail(errStickerGifUnreadable);
  std::size_t pos = kScreenEnd;
  const std::size_t global = colorTableBytes(data[10]);
  if (data.size() - pos < global) return fail(errStickerGifUnreadable);
  pos += global;
  unsigned frames = 0;
  std::uint64_t area = 0;
  while (pos < data.size()) {
    const std::uint8_t block = data[pos];
    if (block == kTrailer) return {};
    if (block == kExtension) {
      if (data.size() - pos < 2) return fail(errStickerGifUnreadable);
      pos += 2;
      if (!skipSubBlocks(data, pos)) return fail(errStickerGifUnreadable);
      continue;
    }
    if (block != kImage) return fail(errStickerGifUnreadable);
    if (data.size() - pos < kImageDescriptor) return fail(errStickerGifUnreadable);
    const unsigned frameWidth = le16(data, pos + 5);
    const unsigned frameHeight = le16(data, pos + 7);
    if (frameWidth == 0 || frameHeight == 0 || frameWidth > width || frameHeight > height) {
      return fail(errStickerGifUnreadable);
    }
    ++frames;
    area += std::uint64_t{frameWidth} * frameHeight;
    if (frames > kStickerGifMaxFrames || area > kStickerGifMaxArea) return fail(errStickerGifTooLarge);
    const std::size_t local = colorTableBytes(data[pos + 9]);
    pos += kImageDescriptor;
    // The local colour table and the LZW minimum code size byte.
    if (data.size() - pos < local + 1) return fail(errStickerGifUnreadable);
    pos += local + 1;
    if (!skipSubBlocks(data, pos)) return fail(errStickerGifUnreadable);
  }
  return fail(errStickerGifUnreadable);
}

}  // namespace mervik
