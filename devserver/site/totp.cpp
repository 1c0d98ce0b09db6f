/*
 * Computes and checks one-time codes and prepares the secret for authenticator apps. hotp()
 * derives a code from a key and a counter; totpAt() and totpMatch() use the time step as that
 * counter. The Base32 pair converts between key bytes and text, and otpauthUri() builds the setup
 * link.
 */
#include "devserver/site/totp.hpp"

#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace mervik::devserver {

namespace {
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Escapes byte by byte, so a UTF-8 letter becomes several %XX groups. A colon is escaped too,
// which leaves the separator in otpauthUri() unambiguous.
std::string escapeComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

// Writes no '=' padding. The byte 0xFF gives 11111 and then 111 filled up to 11100, so the text is
// "74".
std::string base32Encode(ByteView data) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : data) {
    // Old bits fall off the top of the buffer; only the lowest ones, counted by bits, are read.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

// Accepts lower case, spaces and trailing '='; any other character gives nullopt. Fewer than 8
// leftover bits are dropped, so "74" returns to 0xFF. Empty text gives empty bytes.
std::optional<Bytes> base32Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto pos = kBase32.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::string hotp(ByteView key, std::uint64_t counter, int digits) {
  std::array<std::uint8_t, 8> message{};
  // The counter is hashed as eight bytes, most significant first.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLength = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(), &macLength);
  // SHA-1 gives 20 bytes and the offset is at most 15, so the four bytes read end at index 18 or
  // before.
  const unsigned offset = mac[macLength - 1] & 0x0f;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::uint32_t modulus = 1;
  // Digits may be at most 9, as 10^10 does not fit in 32 bits.
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  // Keeps leading zeros: 42 becomes "000042" with six digits.
  if (code.size() < static_cast<std::size_t>(digits)) code.insert(0, static_cast<std::size_t>(digits) - code.size(), '0');
  return code;
}

std::string totpAt(ByteView key, std::int64_t unixSeconds) {
  return hotp(key, static_cast<std::uint64_t>(unixSeconds / kTotpStepSeconds));
}

// Tries the current step, then one either side to allow for clock drift. It returns the matching
// step, not just a yes, so the caller can tell which code was used.
std::optional<std::int64_t> totpMatch(ByteView key, std::string_view code, std::int64_t unixSeconds) {
  if (code.size() != 6) return std::nullopt;
  const std::int64_t step = unixSeconds / kTotpStepSeconds;
  for (std::int64_t s : {step, step - 1, step + 1}) {
    if (s >= 0 && hotp(key, static_cast<std::uint64_t>(s)) == code) return s;
  }
  return std::nullopt;
}

// The digits and period stated here must agree with totpMatch() and kTotpStepSeconds. The secret
// is inserted unescaped, so it has to be plain Base32.
std::string otpauthUri(std::string_view issuer, std::string_view account, std::string_view base32Secret) {
  return "otpauth://totp/" + escapeComponent(issuer) + ":" + escapeComponent(account) +
         "?secret=" + std::string(base32Secret) + "&issuer=" + escapeComponent(issuer) + "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace mervik::devserver
