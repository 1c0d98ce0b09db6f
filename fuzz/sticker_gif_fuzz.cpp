// The sticker GIF pipeline on any bytes: the structure check and the whole conversion never
// crash, a refusal is one of the pipeline's own texts, a conversion that passes is a GIF within
// the sticker limit, and nothing the check refuses is ever decoded into a sticker.
//
// The last input byte, when odd, asks for a crop taken from the four bytes before it.

#include <cstdlib>
#include <string>

#include "core/client/stickers/sticker_gif.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Inputs are kept small so a run explores structures rather than decoding huge frames.
constexpr std::size_t kMaxInput = 16384;

bool ownRefusal(const mervik::Error& error) {
  for (const mervik::Error* own : {&mervik::errStickerGifUnreadable, &mervik::errStickerGifTooLarge,
                                   &mervik::errStickerGifNoFit, &mervik::errStickerGifCrop}) {
    if (error.text() == own->text()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const mervik::ByteView bytes(data, size);
  const unsigned width = size >= 10 ? data[6] | (data[7] << 8) : 0;
  const unsigned height = size >= 10 ? data[8] | (data[9] << 8) : 0;
  const auto checked = mervik::checkStickerGIFSize(bytes, width, height);

  std::vector<std::int64_t> crop;
  if (size >= 5 && (data[size - 1] & 1) != 0) {
    for (std::size_t i = size - 5; i < size - 1; ++i) crop.push_back(data[i]);
  }
  const auto sticker = mervik::compressStickerGIF(mervik::Context::background(), bytes, crop);
  if (!sticker) {
    check(ownRefusal(sticker.error()));
    return 0;
  }
  check(checked.has_value());
  check(sticker->size() <= mervik::kStickerMaxBytes);
  check(mervik::isStickerGif(*sticker));
  return 0;
}
