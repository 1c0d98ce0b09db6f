#pragma once
// The animated sticker pipeline: any GIF of up to 30 MiB is brought under the 30 KiB a stored
// sticker may take. The raw structure is walked by hand before giflib decodes anything, so an
// animation too large to handle is refused without spending memory on it; the encoder writes
// through a capped buffer, so an encoding that cannot fit stops as soon as it overflows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

extern const Error errStickerGifUnreadable;  // "Не удалось открыть GIF. Проверьте, что файл не повреждён"
extern const Error errStickerGifTooLarge;    // "GIF слишком большой для обработки. ..."
extern const Error errStickerGifNoFit;       // "Не удалось сжать GIF до 30 КБ. ..."
extern const Error errStickerGifCrop;        // "Некорректная область обрезки GIF"

inline constexpr std::size_t kStickerMaxBytes = 30720;
inline constexpr unsigned kStickerGifMaxSide = 4096;
inline constexpr unsigned kStickerGifMaxFrames = 1000;
inline constexpr std::uint64_t kStickerGifMaxArea = 67108864;
// An animation no longer than this on its longer side may be kept at its own size.
inline constexpr unsigned kStickerGifKeepSide = 512;
inline constexpr unsigned kStickerGifOutputFrames = 180;

// True when `data` starts like a GIF ("GIF87a" or "GIF89a").
bool isStickerGif(ByteView data);

// The structure check on the raw bytes of a GIF whose logical screen is `width` x `height`:
// sizes, frame count and total frame area within bounds, every block complete up to the trailer.
[[nodiscard]] Result<void> checkStickerGIFSize(ByteView data, unsigned width, unsigned height);

// The sticker made of GIF `data`, cut to `crop` (empty, or left, top, right, bottom in source
// pixels) and shrunk until it fits kStickerMaxBytes. Stops with `ctx`'s error between frames.
[[nodiscard]] Result<Bytes> compressStickerGIF(const Context& ctx, ByteView data, const std::vector<std::int64_t>& crop);

}  // namespace mervik
