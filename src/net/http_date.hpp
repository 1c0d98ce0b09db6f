#pragma once
// HTTP dates (Last-Modified, If-Modified-Since, Date, Retry-After).

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace mervik {

// The preferred form, "Sun, 06 Nov 1994 08:49:37 GMT" (whole seconds, truncated).
std::string formatHttpDate(std::chrono::system_clock::time_point t);

// Accepts the preferred form and the two obsolete ones every recipient must read:
// "Sunday, 06-Nov-94 08:49:37 GMT" (years 70–99 are 19xx, 00–69 are 20xx) and
// "Sun Nov  6 08:49:37 1994". Refuses impossible dates and trailing text.
[[nodiscard]] Result<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace mervik
