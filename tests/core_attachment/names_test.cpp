/*
 * Runs UTF-8 text through ValidName and ValidVoiceReply, one table for each, and compares the
 * verdicts. Both refuse control characters and malformed UTF-8 and measure length in bytes, but a
 * reply may be empty, blank or contain path characters, which a name may not.
 */
#include "core/attachment/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mervik {
namespace {

struct TextCase {
  // A std::string keeps its length, so the row with an embedded NUL really carries 8 bytes. Built
  // without the explicit 8 it would end at "nul", an acceptable name.
  std::string text;
  bool valid;
};

TEST(ValidNameTest, Table) {
  // The limit counts bytes: 254 letters plus one two-byte character are 255 characters but 256
  // bytes, and are refused.
  const TextCase cases[] = {
      {"report.pdf", true},
      {"Отчёт за март.docx", true},
      {"a", true},
      {".hidden", true},
      {"...", true},
      {" spaced name ", true},
      {"日本語.txt", true},
      {"emoji \xF0\x9F\x98\x80.png", true},
      {std::string(255, 'a'), true},
      {std::string(253, 'a') + "\xD0\x96", true},  // 255 bytes ending in a two-byte character
      {std::string(256, 'a'), false},
      {std::string(254, 'a') + "\xD0\x96", false},  // 256 bytes
      {"", false},
      {" ", false},
      {"   ", false},
      {"\xC2\xA0", false},                  // no-break space only
      {"\xE3\x80\x80\xE2\x80\x83", false},  // ideographic space and em space only
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"C:report", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      {"c1 \xC2\x85 next line", false},  // U+0085
      {"c1 \xC2\x9F", false},            // U+009F
      {"after c1 \xC2\xA0 ok", true},    // U+00A0 is not a control character
      {"bad \xFF utf8", false},
      {"truncated \xD0", false},
      {"overlong \xC0\xAF", false},
      {"surrogate \xED\xA0\x80", false},
      {"beyond \xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(ValidName(c.text), c.valid);
  }
}

TEST(ValidVoiceReplyTest, Table) {
  const TextCase cases[] = {
      {"", true},
      {"Привет, как дела?", true},
      {"   ", true},
      {"a/b\\c:d", true},
      {std::string(524288, 'x'), true},
      {std::string(524286, 'x') + "\xD0\x96", true},
      {std::string(524289, 'x'), false},
      {"first\nsecond", false},
      {"tab\tstop", false},
      {"cr\r", false},
      {"\xC2\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},
  };
  for (const auto& c : cases) {
    // Rows reach half a mebibyte, so the trace shows 40 bytes and the size, which tells apart the
    // long rows that begin alike.
    SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 40)) + " of " + std::to_string(c.text.size()));
    EXPECT_EQ(ValidVoiceReply(c.text), c.valid);
  }
}

}  // namespace
}  // namespace mervik
