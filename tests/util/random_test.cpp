/*
 * Checks the random helpers by the shape of their output and by properties that chance alone would
 * practically never break. Lengths, alphabets and fixed positions are tested exactly. Randomness
 * is tested only through distinct values and symbol coverage, over enough draws that a false
 * failure is negligible.
 */
#include "util/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "util/base64.hpp"

namespace mervik {
namespace {

TEST(Random, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_TRUE(randomBytes(0).empty());
  EXPECT_EQ(randomBytes(1000).size(), 1000u);
  EXPECT_NE(randomBytes(32), randomBytes(32));
  // The whole span is filled, not only a prefix.
  Bytes buf(4096, 0);
  randomFill(buf);
  // With random bytes, 64 zeros at the end have probability 2^-512.
  EXPECT_NE(std::count(buf.end() - 64, buf.end(), 0), 64);
}

TEST(Random, IdsUseTheWholeBase32Alphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::set<char> seen;
  std::set<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    std::string id = randomId();
    // 26 symbols of 5 bits each give 130 bits.
    ASSERT_EQ(id.size(), 26u);
    for (char c : id) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << id;
      seen.insert(c);
    }
    ids.insert(id);
  }
  // 13000 draws leave a given symbol out with probability about 32·e^-406.
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_EQ(ids.size(), 500u);
}

TEST(Random, TokensAreUnpaddedUrlSafeBase64OfThirtyTwoBytes) {
  std::string a = randomToken();
  std::string b = randomToken();
  EXPECT_NE(a, b);
  for (const auto& token : {a, b}) {
    // 32 bytes are 256 bits; at 6 bits per character that needs 43 characters, and padding would
    // add a 44th.
    ASSERT_EQ(token.size(), 43u);
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
    auto raw = base64Decode(token, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32u);
  }
}

TEST(Random, UuidsAreCanonicalVersionFour) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<char> variants;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string uuid = randomUuid();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    // Index 19 is the first digit of the fourth group: 8+1+4+1+4+1.
    variants.insert(uuid[19]);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(variants.size(), 4u);  // the two variant bits are fixed, the next two random
}

}  // namespace
}  // namespace mervik
