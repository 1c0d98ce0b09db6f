#pragma once
// Lower-case hexadecimal.

#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

std::string hexEncode(ByteView data);
// Accepts upper and lower case; refuses odd lengths and other characters.
[[nodiscard]] Result<Bytes> hexDecode(std::string_view text);
// True when `text` is exactly `length` lower-case hexadecimal characters.
bool isLowerHex(std::string_view text, std::size_t length);

}  // namespace mervik
