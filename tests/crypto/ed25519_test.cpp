/*
 * Tests ed25519PublicKey, ed25519Sign and ed25519Verify, mostly with the RFC 8032 vectors in
 * kRfc8032. The vectors pin the exact keys and signatures, and the same values are then altered,
 * cut, lengthened or swapped to see verification fail. Key derivation and signing report a seed of
 * the wrong size as an error, while verification answers only true or false.
 */
#include "util/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex_bytes.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

using test::fromHex;

// The signature is R followed by S, 32 bytes each, so 128 hex digits.
struct SignatureCase {
  std::string name;
  std::string seedHex;
  std::string publicKeyHex;
  std::string messageHex;
  std::string signatureHex;
};

// RFC 8032 section 7.1, tests 1-3.
const SignatureCase kRfc8032[] = {
    {"test 1, empty message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2, one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3, two bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032KnownAnswers) {
  for (const SignatureCase& c : kRfc8032) {
    // The public key and the signature are both derived from this seed; ed25519Sign is not handed
    // the public key.
    const Bytes seed = fromHex(c.seedHex);
    const Bytes message = fromHex(c.messageHex);
    Result<Bytes> publicKey = ed25519PublicKey(seed);
    ASSERT_TRUE(publicKey.has_value()) << c.name << ": " << publicKey.error().text();
    EXPECT_EQ(hexEncode(*publicKey), c.publicKeyHex) << c.name;

    // Ed25519 signing is deterministic, so the signature must match byte for byte.
    Result<Bytes> signature = ed25519Sign(seed, message);
    ASSERT_TRUE(signature.has_value()) << c.name << ": " << signature.error().text();
    EXPECT_EQ(hexEncode(*signature), c.signatureHex) << c.name;

    // Uses the listed key and signature, not the computed ones, so verification is checked apart
    // from signing.
    EXPECT_TRUE(ed25519Verify(fromHex(c.publicKeyHex), message, fromHex(c.signatureHex))) << c.name;
  }
}

TEST(Ed25519, AlteredMessageOrSignatureFails) {
  for (const SignatureCase& c : kRfc8032) {
    const Bytes publicKey = fromHex(c.publicKeyHex);
    const Bytes message = fromHex(c.messageHex);
    const Bytes signature = fromHex(c.signatureHex);

    // Test 1 has an empty message, so this is its only message change: the bit loop below has
    // nothing to flip there.
    Bytes longer = message;
    longer.push_back(0);
    EXPECT_FALSE(ed25519Verify(publicKey, longer, signature)) << c.name << ": byte appended";
    for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
      Bytes altered = message;
      altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(ed25519Verify(publicKey, altered, signature)) << c.name << ": message bit " << bit;
    }
    // Bits in R (first half) and S (second half).
    for (std::size_t bit : {0u, 100u, 255u, 256u, 300u, 511u}) {
      Bytes altered = signature;
      // Bits count from the lowest of each byte: bit 300 is in byte 37, with the mask 1 << 4 =
      // 0x10.
      altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(ed25519Verify(publicKey, message, altered)) << c.name << ": signature bit " << bit;
    }
    // The altered bytes may decode to another curve point or to none, and both must end in false.
    Bytes otherKey = publicKey;
    otherKey[5] ^= 0x10;
    EXPECT_FALSE(ed25519Verify(otherKey, message, signature)) << c.name << ": altered key";
  }
  // A signature checked against another test's key.
  EXPECT_FALSE(ed25519Verify(fromHex(kRfc8032[1].publicKeyHex), fromHex(kRfc8032[0].messageHex),
                             fromHex(kRfc8032[0].signatureHex)));
}

TEST(Ed25519, NonCanonicalSignatureFails) {
  // Test 1's signature with S replaced by S + L: the same point equation holds, so a verifier
  // that skips the S < L check would accept this second form of the signature.
  const std::string malleated =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
      "4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b";
  EXPECT_FALSE(ed25519Verify(fromHex(kRfc8032[0].publicKeyHex), {}, fromHex(malleated)));
}

TEST(Ed25519, WrongSizesFail) {
  const SignatureCase& c = kRfc8032[2];
  const Bytes publicKey = fromHex(c.publicKeyHex);
  const Bytes message = fromHex(c.messageHex);
  const Bytes signature = fromHex(c.signatureHex);
  // Shows that the uncut values verify, so the failures below come from size alone.
  ASSERT_TRUE(ed25519Verify(publicKey, message, signature));

  EXPECT_FALSE(ed25519Verify(ByteView(publicKey).first(31), message, signature));
  // The right bytes come first here, so a check that looks only for too few bytes would let this
  // key through.
  Bytes longKey = publicKey;
  longKey.push_back(0);
  EXPECT_FALSE(ed25519Verify(longKey, message, signature));
  EXPECT_FALSE(ed25519Verify({}, message, signature));
  EXPECT_FALSE(ed25519Verify(publicKey, message, ByteView(signature).first(63)));
  Bytes longSignature = signature;
  longSignature.push_back(0);
  EXPECT_FALSE(ed25519Verify(publicKey, message, longSignature));
  EXPECT_FALSE(ed25519Verify(publicKey, message, {}));

  // 64 bytes is the size of the seed-plus-public-key form that some Ed25519 libraries use; here
  // only the 32-byte seed is accepted.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    EXPECT_FALSE(ed25519Sign(Bytes(size, 1), message).has_value()) << "seed of " << size;
    EXPECT_FALSE(ed25519PublicKey(Bytes(size, 1)).has_value()) << "seed of " << size;
  }
}

TEST(Ed25519, SignAndVerifyLongMessage) {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 11 + 5);
  Bytes message(100000);
  // The pattern repeats every 251 bytes, so it does not line up with the 128-byte blocks of
  // SHA-512, the hash inside Ed25519.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i % 251);
  Result<Bytes> publicKey = ed25519PublicKey(seed);
  Result<Bytes> signature = ed25519Sign(seed, message);
  ASSERT_TRUE(publicKey.has_value() && signature.has_value());
  EXPECT_TRUE(ed25519Verify(*publicKey, message, *signature));
  // Changes the very last byte, so a verifier that stopped short of the end would still accept the
  // signature and fail the test.
  message.back() ^= 1;
  EXPECT_FALSE(ed25519Verify(*publicKey, message, *signature));
}

}  // namespace
}  // namespace mervik
