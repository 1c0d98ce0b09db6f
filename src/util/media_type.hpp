#pragma once
// Recognises the media the web view may stream from a file's first bytes.

#include <string>

#include "util/bytes.hpp"

namespace mervik {

// Bytes of a file's start that the check looks at.
inline constexpr std::size_t kMediaSniffLength = 512;

// The media type of content starting with `head` (only the first 512 bytes count): one of
// "image/bmp", "image/gif", "image/png", "image/jpeg", "image/webp", "image/x-icon",
// "audio/flac", "audio/mpeg", "audio/aac", "audio/mp4", "video/mp4", "audio/ogg", "audio/wav";
// "" for anything else, and always "" for content beginning with "MZ" (a Windows program).
std::string attachmentMediaType(ByteView head);

}  // namespace mervik
