/*
 * Checks UTF-8 validation and repair against one table. Validation must accept exactly the texts
 * that repair leaves alone, and a repaired text must pass validation and need no further change.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mervik {
namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, RepairReplacesEachMaximalSubpartOnce) {
  // A broken sequence is replaced once for as far as it was valid: E2 82 before "z" gives one
  // mark. A0 can never follow ED, so ED A0 80 gives three. The literal after \xFF is split because
  // "abcdef" would be read as more hex digits.
  const struct {
    const char* what;
    std::string text;
    std::string repaired;  // equal to text when well-formed
  } cases[] = {
      {"empty", "", ""},
      {"ASCII longer than a word", "0123456789abcdefXYZ", "0123456789abcdefXYZ"},
      {"two, three and four bytes", "Имя €𝄞", "Имя €𝄞"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"stray continuation byte", "a\x80z", "a" + kFffd + "z"},
      {"two stray continuations", "\x80\xBF", kFffd + kFffd},
      {"overlong lead C0", "\xC0\xAF", kFffd + kFffd},
      {"overlong three bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"F5 and FF", "\xF5\xFF", kFffd + kFffd},
      {"truncated three-byte sequence", "\xE2\x82z", kFffd + "z"},
      {"truncated four-byte sequence at the end", "ok\xF0\x9F\x98", "ok" + kFffd},
      {"lead byte at the end", "ok\xD0", "ok" + kFffd},
      {"broken inside a long ASCII run", "0123456789\xFF" "abcdefgh", "0123456789" + kFffd + "abcdefgh"},
      {"a good sequence right after a broken one", "\xE2\x82\xD0\x98", kFffd + "\xD0\x98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool wellFormed = c.text == c.repaired;
    EXPECT_EQ(validUtf8(c.text), wellFormed);
    std::string text = c.text;
    EXPECT_EQ(repairUtf8(text), !wellFormed);
    EXPECT_EQ(text, c.repaired);
    EXPECT_TRUE(validUtf8(text));
    EXPECT_FALSE(repairUtf8(text)) << "a repaired text needs no second repair";
  }
}

}  // namespace
}  // namespace mervik
