/*
 * Converts bytes to hexadecimal text and back, and checks text for the strict lower-case form.
 */
#include "util/hex.hpp"

namespace mervik {

namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

// Returns 0 to 15, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hexEncode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // High half first: 0xAF gives index 10, 'a', then 15, 'f'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  // An even length also keeps text[i + 1] in range below. Empty text decodes to no bytes.
  if (text.size() % 2 != 0) return fail("invalid hex: odd length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex: not a hexadecimal digit");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool isLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace mervik
