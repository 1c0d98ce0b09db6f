#pragma once
// UTF-8 well-formedness (Unicode 15, table 3-7: no overlong forms, no surrogates, nothing above
// U+10FFFF) and the repair a text decoder applies to broken bytes.

#include <string>
#include <string_view>

namespace mervik {

// The lead byte of a multi-byte sequence: how many continuation bytes follow and the range of the
// first of them (which rules out overlong forms, surrogates and values above U+10FFFF). False for
// bytes that cannot start one (ASCII, continuation bytes, C0, C1, F5..FF). Inline: the socket's
// check of every text frame calls it per character.
inline bool utf8Lead(unsigned char lead, int& continuation, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead == 0xE0) {
    continuation = 2;
    low = 0xA0;
  } else if (lead == 0xED) {
    continuation = 2;
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuation = 2;
  } else if (lead == 0xF0) {
    continuation = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation = 3;
  } else if (lead == 0xF4) {
    continuation = 3;
    high = 0x8F;
  } else {
    return false;
  }
  return true;
}

// Whether `text` is well-formed UTF-8.
[[nodiscard]] bool validUtf8(std::string_view text);

// Replaces every ill-formed subsequence of `text` with U+FFFD, one replacement per maximal
// subpart (as the WHATWG decoder and browsers do), so that the result is well-formed and the
// same bytes read as the same text everywhere. Well-formed text is left untouched. Answers
// whether anything was replaced.
bool repairUtf8(std::string& text);

}  // namespace mervik
