// The PIN format and the proof of a PIN sent to the website instead of the PIN.

#include <gtest/gtest.h>

#include <string>

#include "core/account/pin_proof.hpp"

namespace mervik {
namespace {

TEST(PinFormat, AcceptsSixToTwelveAsciiDigitsOnly) {
  struct Case {
    std::string pin;
    bool valid;
  };
  const Case cases[] = {
      {"123456", true},          {"000000000000", true}, {"12345", false},      {"1234567890123", false},
      {"12345a", false},         {"", false},            {"123 456", false},    {"１２３４５６", false},
      {std::string("1234\0" "56", 7), false},            {"-12345", false},     {"9876543", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validPIN(c.pin), c.valid) << c.pin;
}

TEST(PinProof, MatchesTheDerivationOtherClientsUse) {
  // Reference values computed independently: PBKDF2-HMAC-SHA-256 over the PIN with the label and
  // the token as salt, unpadded URL-safe Base64.
  struct Case {
    std::string token;
    std::string pin;
    std::uint32_t iterations;
    std::string proof;
  };
  const Case cases[] = {
      {"token-1", "123456", 1000, "sSWvpGzV2gXGtEv0OmE4tBnSX-8Qg-GNTs7ypilI4Lc"},
      {"", "000000000000", 1000, "e8ley7cH3yXB3JPMz7QkSoR5pBOsbt_aUFXdpNrRqIk"},
      {"token-1", "123456", kPinProofIterations, "WKaiihaL1mNoxAG4SEK-IEej61giDBUojBCimOfoa-0"},
  };
  for (const auto& c : cases) {
    auto proof = pinProof(c.token, c.pin, c.iterations);
    ASSERT_TRUE(proof) << proof.error().text();
    EXPECT_EQ(*proof, c.proof) << c.token << " " << c.pin;
    EXPECT_EQ(proof->size(), 43u);
  }
}

TEST(PinProof, DependsOnTokenAndPin) {
  auto base = pinProof("token-1", "123456", 10);
  auto otherToken = pinProof("token-2", "123456", 10);
  auto otherPin = pinProof("token-1", "123457", 10);
  ASSERT_TRUE(base && otherToken && otherPin);
  EXPECT_NE(*base, *otherToken);
  EXPECT_NE(*base, *otherPin);
  EXPECT_EQ(kPinProofLabel, "Mervik PIN v1:");
}

TEST(PinProof, ZeroIterationsIsAnError) { EXPECT_FALSE(pinProof("t", "123456", 0)); }

}  // namespace
}  // namespace mervik
