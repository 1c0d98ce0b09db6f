/*
 * Checks X25519 key agreement through X25519KeyPair: a pair is restored from a private key or
 * generated, and then combined with a peer's public key. Published vectors fix the exact output
 * bytes, while generated pairs only have to agree with each other. The last tests cover refusals,
 * both of keys with a wrong size and of peer keys that have the right size but lead to an unusable
 * secret.
 */
#include "util/crypto/x25519.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex_bytes.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

using test::fromHex;

// X25519(scalar, u) through the key-pair interface.
Result<Bytes> x25519(ByteView scalar, ByteView u) {
  // The scalar takes the place of the private key and u that of the peer's public key. A refusal
  // at either step reaches the caller as an error, so the tests can print its text.
  Result<X25519KeyPair> pair = X25519KeyPair::fromPrivateKey(scalar);
  if (!pair) return fail(pair.error());
  return pair->sharedSecret(u);
}

struct ScalarCase {
  std::string name;
  std::string scalarHex;
  // X25519 values are little-endian, so the top bit sits in the last byte: vector 2 ends in 93,
  // which counts as 13 once that bit is dropped.
  std::string uHex;
  std::string outHex;
};

TEST(X25519, Rfc7748FunctionVectors) {
  // Section 5.2; the second vector's u has its top bit set, which must be ignored.
  const ScalarCase cases[] = {
      {"vector 1", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"vector 2", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const ScalarCase& c : cases) {
    Result<Bytes> out = x25519(fromHex(c.scalarHex), fromHex(c.uHex));
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().text();
    EXPECT_EQ(hexEncode(*out), c.outHex) << c.name;
  }
}

TEST(X25519, Rfc7748IteratedVectors) {
  // Section 5.2: k = u = 9, then k, u = X25519(k, u), k.
  Bytes k(32, 0);
  // The lowest byte comes first, so this sets the whole 32-byte number to 9.
  k[0] = 9;
  Bytes u = k;
  for (int i = 1; i <= 1000; ++i) {
    Result<Bytes> next = x25519(k, u);
    ASSERT_TRUE(next.has_value()) << "iteration " << i << ": " << next.error().text();
    // The old k has to move into u before the new value overwrites k; the other way round it would
    // be lost. Both inputs were already used for next, so moving them is fine here.
    u = std::move(k);
    k = std::move(*next);
    // The check after one round tells a wrong single step from an error that only builds up over
    // the 1000 rounds.
    if (i == 1) {
      EXPECT_EQ(hexEncode(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hexEncode(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748AliceAndBob) {
  // Section 6.1.
  Result<X25519KeyPair> alice =
      X25519KeyPair::fromPrivateKey(fromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  Result<X25519KeyPair> bob =
      X25519KeyPair::fromPrivateKey(fromHex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice.has_value() && bob.has_value());
  // Only the private keys were given, so these checks cover the derivation of the public keys.
  EXPECT_EQ(hexEncode(alice->publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(bob->publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key. The expected value is the
  // plain X25519 output, with no hash applied.
  Result<Bytes> aliceSide = alice->sharedSecret(bob->publicKey());
  Result<Bytes> bobSide = bob->sharedSecret(alice->publicKey());
  ASSERT_TRUE(aliceSide.has_value() && bobSide.has_value());
  EXPECT_EQ(hexEncode(*aliceSide), shared);
  EXPECT_EQ(hexEncode(*bobSide), shared);
}

TEST(X25519, GeneratedPairsAgree) {
  Result<X25519KeyPair> a = X25519KeyPair::generate();
  Result<X25519KeyPair> b = X25519KeyPair::generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(a->publicKey().size(), 32u);
  ASSERT_EQ(a->privateKey().size(), 32u);
  // A generator that returned the same pair every time would still pass the agreement check below,
  // so the pairs must also differ.
  EXPECT_NE(hexEncode(a->publicKey()), hexEncode(b->publicKey()));

  Result<Bytes> ab = a->sharedSecret(b->publicKey());
  Result<Bytes> ba = b->sharedSecret(a->publicKey());
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(*ab, *ba);

  // A stored private key restores the same pair.
  Result<X25519KeyPair> restored = X25519KeyPair::fromPrivateKey(a->privateKey());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(hexEncode(restored->publicKey()), hexEncode(a->publicKey()));
}

TEST(X25519, RefusesBadKeySizes) {
  // The sizes include both neighbours of the valid 32, so a check for only a minimum or only a
  // maximum would fail.
  for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
    EXPECT_FALSE(X25519KeyPair::fromPrivateKey(Bytes(size, 0x11)).has_value()) << "private key of " << size;
  }
  Result<X25519KeyPair> pair = X25519KeyPair::generate();
  ASSERT_TRUE(pair.has_value());
  for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
    EXPECT_FALSE(pair->sharedSecret(Bytes(size, 0x09)).has_value()) << "peer key of " << size;
  }
}

TEST(X25519, RefusesLowOrderPeerKeys) {
  // Points of small order make the shared secret all zero whatever the private key.
  const std::string lowOrder[] = {
      std::string(64, '0'),                                                // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, same as 0
      "0000000000000000000000000000000000000000000000000000000000000080",  // 0 with the top bit set
  };
  // The private key is fixed so that a failure can be repeated; the refusal must not depend on it.
  Result<X25519KeyPair> pair =
      X25519KeyPair::fromPrivateKey(fromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  ASSERT_TRUE(pair.has_value());
  // Each entry is a full 32 bytes, so a refusal here is not about size. The bytes are
  // little-endian: p is 2^255 - 19, which starts with ed and ends with 7f, and p - 1 starts with
  // ec.
  for (const std::string& point : lowOrder) {
    Result<Bytes> secret = pair->sharedSecret(fromHex(point));
    EXPECT_FALSE(secret.has_value()) << point;
  }
}

}  // namespace
}  // namespace mervik
