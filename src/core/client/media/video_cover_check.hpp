#pragma once
// The check a video cover posted by the page passes before it is kept: bytes from outside,
// decoded completely so that nothing damaged or oversized reaches the cache.

#include <cstdint>

#include "core/client/media/media_cache.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace mervik {

inline constexpr std::uint32_t kVideoCoverMaxSide = 4096;
inline constexpr std::uint64_t kVideoCoverMaxArea = 2097152;

// "Некорректное превью видео": a posted cover that is not a small, complete JPEG.
extern const Error errBadVideoCover;

// True for a JPEG of at most kVideoCoverMaxBytes whose sides are 1 to 4096 pixels, whose area
// is at most 2097152 pixels and which decodes completely (libjpeg's warnings count as damage).
bool validVideoCover(ByteView bytes);

}  // namespace mervik
