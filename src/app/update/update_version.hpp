#pragma once
// Release versions in X.Y.Z form and their order.

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace mervik {

extern const Error errReleaseVersionFormat;  // "expected a release version in X.Y.Z format"
extern const Error errReleaseVersionInvalid;  // "invalid release version"

// X·2^32 + Y·2^16 + Z. Each part is a canonical decimal from 0 to 65535: no sign, no leading
// zero, no space.
[[nodiscard]] Result<std::uint64_t> versionNumber(std::string_view version);

// True when `candidate` is a valid version and `current` is either invalid or older.
bool newerUpdate(std::string_view candidate, std::string_view current);

}  // namespace mervik
