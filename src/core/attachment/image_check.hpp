#pragma once
// The image rule: whether bytes are a small, complete PNG or JPEG (or, where allowed, GIF) image.

#include <cstddef>
#include <cstdint>

#include "util/bytes.hpp"

namespace mervik {

enum class GifImages { Refused, Allowed };

// True when `bytes` are not empty, at most `maxLength` long, and an image whose width and height
// are both from 1 to `maxSide`: a PNG or JPEG that decodes completely (every row, up to its end
// marker, libjpeg's warnings about damaged data counting as failures), or, only when `gif` is
// Allowed, a GIF with at least one frame, every frame inside the canvas, with a palette, and
// decoding completely to indices within its palette. Any other format is refused. Decoding keeps
// one row in memory at a time (apart from what the JPEG decoder needs for progressive files).
[[nodiscard]] bool validImage(ByteView bytes, std::size_t maxLength, std::uint32_t maxSide, GifImages gif);

// validImage with the limits of image attachments and their cached copies: kImageAttachmentBytes,
// kImageAttachmentSide, no GIF.
[[nodiscard]] bool validImageAttachment(ByteView bytes);

}  // namespace mervik
