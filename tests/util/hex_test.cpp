/*
 * Checks that hex encoding writes lower case, that decoding takes either case but refuses
 * malformed text, and that isLowerHex demands an exact length.
 */
#include "util/hex.hpp"

#include <gtest/gtest.h>

namespace mervik {
namespace {

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(hexEncode(Bytes{}), "");
  EXPECT_EQ(hexEncode(Bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff}), "00017f80abcdefff");
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(hexDecode("").value(), Bytes{});
  EXPECT_EQ(hexDecode("00017f80abcdefff").value(), (Bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff}));
  EXPECT_EQ(hexDecode("ABcdEF").value(), (Bytes{0xab, 0xcd, 0xef}));
  // Covers all 256 byte values, and so each digit in both the high and the low position.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hexDecode(hexEncode(all)).value(), all);
}

TEST(Hex, RefusesOddLengthsAndOtherCharacters) {
  // Most entries have an even length, so only their characters can cause the refusal. The last is
  // "é", two bytes that are not hex digits.
  for (const char* text : {"0", "abc", "0g", "g0", "zz", " 0", "0 ", "0x00", "-1", "\xc3\xa9"}) {
    auto got = hexDecode(text);
    EXPECT_FALSE(got.has_value()) << text;
  }
}

TEST(Hex, IsLowerHexChecksLengthAndCase) {
  EXPECT_TRUE(isLowerHex("0123456789abcdef", 16));
  EXPECT_TRUE(isLowerHex("", 0));
  EXPECT_FALSE(isLowerHex("0123456789abcdef", 15));
  EXPECT_FALSE(isLowerHex("0123456789ABCDEF", 16));
  EXPECT_FALSE(isLowerHex("0123456789abcdeg", 16));
  EXPECT_FALSE(isLowerHex("abc", 4));
}

}  // namespace
}  // namespace mervik
