#pragma once
// Complete decodes of one image format each, for the image rule. Each takes the whole file,
// refuses a width or height of 0 or above `maxSide` before decoding pixels, and keeps the codec
// library's messages off stderr.

#include <cstdint>

#include "util/bytes.hpp"

namespace mervik::detail {

// Every row of every pass of a PNG, then the chunks up to IEND; any CRC error refuses it.
bool pngDecodes(ByteView bytes, std::uint32_t maxSide);

// Every scanline of a JPEG up to its EOI marker; libjpeg's warnings (damaged or missing data,
// which it would otherwise paper over) refuse it.
bool jpegDecodes(ByteView bytes, std::uint32_t maxSide);

// Every frame of a GIF up to its trailer: at least one frame; each inside the canvas, not empty,
// with a palette (its own or the global one), and decoding to indices within that palette.
bool gifDecodes(ByteView bytes, std::uint32_t maxSide);

}  // namespace mervik::detail
