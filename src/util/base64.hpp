#pragma once
// Base64 (RFC 4648): the standard and the URL-safe alphabet, padded or not. Decoding is strict:
// characters outside the alphabet, misplaced or missing padding, line breaks and non-zero
// trailing bits are refused.

#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { Padded, Unpadded };

std::string base64Encode(ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                         Base64Padding padding = Base64Padding::Padded);
[[nodiscard]] Result<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                         Base64Padding padding = Base64Padding::Padded);

}  // namespace mervik
