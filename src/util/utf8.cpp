#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace mervik {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at text[at] (`at` inside `text`), or 0 when it is
// ill-formed; then `subpart` is the length of its maximal subpart (at least 1): the bytes that
// began a sequence correctly before it broke off.
std::size_t sequenceAt(std::string_view text, std::size_t at, std::size_t& subpart) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  int continuation = 0;
  unsigned char low = 0;
  unsigned char high = 0;
  if (!utf8Lead(lead, continuation, low, high)) {
    subpart = 1;
    return 0;
  }
  const auto length = static_cast<std::size_t>(continuation) + 1;
  std::size_t n = 1;
  for (; n < length && at + n < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[at + n]);
    if (c < (n == 1 ? low : 0x80) || c > (n == 1 ? high : 0xBF)) break;
  }
  if (n == length) return length;
  subpart = n;
  return 0;
}

// The offset of the first ill-formed subsequence, or text.size().
std::size_t firstInvalid(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Plain ASCII runs, eight bytes at a time.
    while (text.size() - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      at += 8;
    }
    if (at == text.size()) break;
    std::size_t subpart = 0;
    const std::size_t length = sequenceAt(text, at, subpart);
    if (length == 0) return at;
    at += length;
  }
  return text.size();
}

}  // namespace

bool validUtf8(std::string_view text) { return firstInvalid(text) == text.size(); }

bool repairUtf8(std::string& text) {
  std::size_t at = firstInvalid(text);
  if (at == text.size()) return false;
  std::string repaired;
  repaired.reserve(text.size() + kReplacement.size());
  repaired.append(text, 0, at);
  while (at < text.size()) {
    std::size_t subpart = 0;
    const std::size_t length = sequenceAt(text, at, subpart);
    if (length == 0) {
      repaired += kReplacement;
      at += subpart;
    } else {
      repaired.append(text, at, length);
      at += length;
    }
  }
  text = std::move(repaired);
  return true;
}

}  // namespace mervik
