/*
 * Checks Base64 encoding and decoding across both alphabets and both padding forms. Fixed vectors
 * and random bytes are encoded, compared with the expected text or length and decoded back, while
 * a table of malformed texts must be refused with an error. The alphabet and padding arrays drive
 * the nested loops, so a vector or a random buffer passes through all four combinations. Calls
 * that omit the last arguments expect the standard alphabet with padding.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace mervik {
namespace {

constexpr Base64Alphabet kAlphabets[] = {Base64Alphabet::Standard, Base64Alphabet::UrlSafe};
constexpr Base64Padding kPaddings[] = {Base64Padding::Padded, Base64Padding::Unpadded};

// Derives the unpadded form from the padded one, so the vector table needs a single encoded
// column: "Zg==" becomes "Zg".
std::string unpad(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(Base64, Rfc4648VectorsInEveryForm) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto alphabet : kAlphabets) {
    for (auto padding : kPaddings) {
      for (const auto& [plain, encoded] : vectors) {
        std::string want = padding == Base64Padding::Padded ? encoded : unpad(encoded);
        EXPECT_EQ(base64Encode(asBytes(plain), alphabet, padding), want);
        auto decoded = base64Decode(want, alphabet, padding);
        ASSERT_TRUE(decoded.has_value()) << want;
        EXPECT_EQ(asText(*decoded), plain);
      }
    }
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoSymbols) {
  // The bytes are picked for their 6-bit groups: fb ef be is four times 62, ff ff ff is four times
  // 63, and fb ff gives 62, 63 and 60 plus one "=". Only 62 and 63 differ between the alphabets,
  // so the "8" for 60 stays the same.
  const Bytes data{0xfb, 0xef, 0xbe, 0xff, 0xff, 0xff, 0xfb, 0xff};
  EXPECT_EQ(base64Encode(data), "++++////+/8=");
  EXPECT_EQ(base64Encode(data, Base64Alphabet::UrlSafe), "----____-_8=");
  EXPECT_EQ(base64Encode(data, Base64Alphabet::UrlSafe, Base64Padding::Unpadded), "----____-_8");
  EXPECT_EQ(base64Decode("----____-_8=", Base64Alphabet::UrlSafe).value(), data);
  EXPECT_FALSE(base64Decode("----____-_8=").has_value());
  EXPECT_FALSE(base64Decode("++++////+/8=", Base64Alphabet::UrlSafe).has_value());
}

struct Refusal {
  const char* text;
  Base64Alphabet alphabet;
  Base64Padding padding;
};

TEST(Base64, DecodingIsStrict) {
  using enum Base64Alphabet;
  using enum Base64Padding;
  // Leftover bits must be zero, so that a byte sequence has one accepted spelling. In "QR==" the R
  // is 010001: its top two bits finish the byte 'A' and the low 0001 is left over, whereas Q,
  // 010000, leaves only zeros.
  const Refusal cases[] = {
      {"Zg", Standard, Padded},          // padding missing
      {"Zg=", Standard, Padded},         // one "=" short
      {"Zm9", Standard, Padded},
      {"Z===", Standard, Padded},        // three "="
      {"====", Standard, Padded},
      {"Zm9v====", Standard, Padded},
      {"Zg==Zg==", Standard, Padded},    // padding inside
      {"Z=g=", Standard, Padded},
      {"=Zm9", Standard, Padded},
      {"QR==", Standard, Padded},        // non-zero trailing bits
      {"Zm9=", Standard, Padded},
      {"Zm9vYh==", Standard, Padded},
      {"Zm9v\n", Standard, Padded},
      {"Zm9v\nYmFy", Standard, Padded},
      {"Zm 9", Standard, Padded},
      {"Zm9*", Standard, Padded},
      {"Zm9\xc3", Standard, Padded},
      {"Zg==", Standard, Unpadded},      // any "=" in unpadded text
      {"Zm8=", UrlSafe, Unpadded},
      {"Zm9vY", Standard, Unpadded},     // length % 4 == 1
      {"Z", UrlSafe, Unpadded},
      {"QR", Standard, Unpadded},
      {"QUJ", UrlSafe, Unpadded},        // "J" leaves a set bit
      {"+/8=", UrlSafe, Padded},
      {"-_8=", Standard, Padded},
      {"-_8", Standard, Unpadded},
  };
  for (const auto& c : cases) {
    auto got = base64Decode(c.text, c.alphabet, c.padding);
    EXPECT_FALSE(got.has_value()) << '"' << c.text << '"';
    // error() may be read only when there is no value, hence the guard after a non-fatal check.
    if (!got) {
      EXPECT_EQ(got.error().text().rfind("invalid Base64", 0), 0u);
    }
  }
  EXPECT_EQ(base64Decode("QQ==").value(), Bytes{'A'});
  EXPECT_EQ(base64Decode("QUI=").value(), (Bytes{'A', 'B'}));
  EXPECT_EQ(base64Decode("QUI", Base64Alphabet::Standard, Base64Padding::Unpadded).value(), (Bytes{'A', 'B'}));
}

TEST(Base64, RandomDataRoundTrips) {
  std::mt19937 rng(7);
  // Sizes from 0 to 69 cover the empty input and each remainder modulo 3 many times.
  for (std::size_t size = 0; size < 70; ++size) {
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (auto alphabet : kAlphabets) {
      for (auto padding : kPaddings) {
        std::string text = base64Encode(data, alphabet, padding);
        // Padded text rounds up to whole groups of four, unpadded text to whole symbols: 4 bytes
        // give 6 / 3 * 4 = 8 and 18 / 3 = 6.
        EXPECT_EQ(text.size(), padding == Base64Padding::Padded ? (size + 2) / 3 * 4 : (size * 4 + 2) / 3);
        auto back = base64Decode(text, alphabet, padding);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, data);
      }
    }
  }
}

}  // namespace
}  // namespace mervik
