#pragma once
// UTF-8 well-formedness (Unicode 15, table 3-7: no overlong forms, no surrogates, nothing above
// U+10FFFF) and the repair a text decoder applies to broken bytes.

#include <string>
#include <string_view>

namespace mervik {

// Whether `text` is well-formed UTF-8.
[[nodiscard]] bool validUtf8(std::string_view text);

// Replaces every ill-formed subsequence of `text` with U+FFFD, one replacement per maximal
// subpart (as the WHATWG decoder and browsers do), so that the result is well-formed and the
// same bytes read as the same text everywhere. Well-formed text is left untouched. Answers
// whether anything was replaced.
bool repairUtf8(std::string& text);

}  // namespace mervik
