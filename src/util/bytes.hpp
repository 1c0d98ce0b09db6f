/*
 * Names the owning and the borrowed byte buffer and converts both from and to text, byte for byte.
 */
#pragma once
// Byte buffers shared by the encoders, crypto and I/O.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mervik {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Copies nothing: the view points into the characters of `s`, which must outlive it.
inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toText(ByteView b) { return std::string(asText(b)); }

}  // namespace mervik
