/*
 * Turns bytes from OpenSSL's generator into byte buffers and text identifiers. The other functions
 * draw through randomFill, whose abort on failure spares them an error return.
 */
#include "util/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace mervik {

void randomFill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so larger requests go in pieces of at most INT_MAX
    // bytes.
    std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      logLine("random: the secure generator failed; stopping");
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  randomFill(out);
  return out;
}

std::string randomId() {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  static_assert(kAlphabet.size() == 32);
  std::uint8_t raw[26];
  randomFill(raw);
  std::string out;
  out.reserve(sizeof raw);
  // 256 is a multiple of 32, so the low five bits of a uniform byte are uniform.
  for (std::uint8_t b : raw) out += kAlphabet[b & 31];
  return out;
}

std::string randomToken() {
  std::uint8_t raw[32];
  randomFill(raw);
  return base64Encode(raw, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

std::string randomUuid() {
  std::uint8_t raw[16];
  randomFill(raw);
  // The masks fix four bits here and two in byte 8, leaving 122 random bits; 0xFF becomes 0x4F
  // here and 0xBF there.
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hexEncode(raw);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace mervik
