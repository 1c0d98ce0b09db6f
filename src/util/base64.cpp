/*
 * Converts bytes to Base64 text and back, with lookup tables built at compile time for both
 * alphabets. Encoding takes three bytes at a time and treats the last one or two apart; decoding
 * strips the padding first, then gathers six bits per character and emits a byte whenever eight
 * are pending.
 */
#include "util/base64.hpp"

#include <array>

namespace mervik {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

// The inverse of an alphabet: 'A' maps to 0, and bytes outside it to kInvalid, which no 6-bit
// value can equal.
constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = makeTable(kStandard);
constexpr DecodeTable kUrlSafeTable = makeTable(kUrlSafe);

}  // namespace

std::string base64Encode(ByteView data, Base64Alphabet alphabet, Base64Padding padding) {
  std::string_view chars = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += chars[v >> 18];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += chars[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. "Hi" is 0x48 0x69, so v is 0x486900, the indexes are
    // 18, 6 and 36, and the result is "SGk=".
    std::uint32_t v = std::uint32_t{data[i]} << 16 | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
    out += chars[v >> 18];
    out += chars[v >> 12 & 63];
    if (rest == 2) out += chars[v >> 6 & 63];
    if (padding == Base64Padding::Padded) out.append(3 - rest, '=');
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const DecodeTable& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
  if (padding == Base64Padding::Padded) {
    if (text.size() % 4 != 0) return fail("invalid Base64: length is not a multiple of 4");
    // At most two "=", and only as the last characters; they stand for the missing 1 or 2 bytes.
    std::size_t pads = 0;
    while (pads < text.size() && pads < 3 && text[text.size() - 1 - pads] == '=') ++pads;
    if (pads == 3) return fail("invalid Base64: misplaced padding");
    text.remove_suffix(pads);
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail("invalid Base64: truncated input");

  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::uint8_t v = table[static_cast<unsigned char>(c)];
    // "=" is in neither alphabet, so in unpadded mode each one is refused here.
    if (v == kInvalid) {
      return fail(c == '=' ? "invalid Base64: misplaced padding" : "invalid Base64: character outside the alphabet");
    }
    // At most 12 bits are pending at once, so 24 are ample; the cast below drops those already
    // emitted.
    acc = (acc << 6 | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The last character may carry bits past the final byte; a canonical encoding leaves them zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("invalid Base64: non-zero trailing bits");
  return out;
}

}  // namespace mervik
