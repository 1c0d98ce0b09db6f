/*
 * Tests AesGcm through both of its forms: sealWithNonce and openWithNonce, where the caller
 * supplies the nonce, and seal and open, which carry the nonce at the front of the sealed bytes.
 * Published vectors pin the exact output, and the other tests rest on round trips, altered or
 * shortened input, use from several threads, moves and aborts. makeCipher and testKey supply the
 * ciphers for the tests without vectors, with a different seed for each key.
 */
#include "util/crypto/aes_gcm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/hex_bytes.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

using test::fromHex;

// Unwraps create for tests that need a working cipher. A gtest ASSERT can't be used in a function
// that returns a value, so a failure is recorded with EXPECT and the process then aborts rather
// than move out of a Result that holds no cipher.
AesGcm makeCipher(ByteView key) {
  Result<AesGcm> cipher = AesGcm::create(key);
  EXPECT_TRUE(cipher.has_value()) << cipher.error().text();
  if (!cipher) std::abort();
  return std::move(*cipher);
}

// Gives a repeatable key whose bytes are seed + 13 * i, cut to eight bits: seed 1 starts 1, 14,
// 27, and byte 20 is 261 - 256 = 5. Two different seeds give keys that differ in every byte.
Bytes testKey(std::uint8_t seed) {
  Bytes key(AesGcm::kKeySize);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

TEST(AesGcm, CreateNeedsAThirtyTwoByteKey) {
  // 16 and 24 bytes are valid AES key lengths, but this class takes 32 only.
  for (std::size_t size : {0u, 1u, 16u, 24u, 31u, 33u, 64u}) {
    Result<AesGcm> cipher = AesGcm::create(Bytes(size, 0x42));
    EXPECT_FALSE(cipher.has_value()) << "key of " << size << " bytes";
  }
  EXPECT_TRUE(AesGcm::create(Bytes(32, 0x42)).has_value());
  EXPECT_EQ(AesGcm::kKeySize, 32u);
  EXPECT_EQ(AesGcm::kNonceSize, 12u);
  EXPECT_EQ(AesGcm::kTagSize, 16u);
}

// The sealed and plaintext hex must be lower case, since results are compared as text with what
// hexEncode returns.
struct GcmCase {
  std::string name;
  std::string keyHex;
  std::string nonceHex;
  std::string plaintextHex;
  std::string aadHex;
  std::string sealedHex;  // ciphertext || tag
};

// McGrew and Viega, "The Galois/Counter Mode of Operation", AES-256 test cases.
const GcmCase kGcmCases[] = {
    {"test case 13, empty", std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"test case 14, one block", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"test case 16, with associated data",
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, KnownAnswersWithExplicitNonce) {
  for (const GcmCase& c : kGcmCases) {
    const AesGcm cipher = makeCipher(fromHex(c.keyHex));
    const Bytes nonce = fromHex(c.nonceHex);
    const Bytes aad = fromHex(c.aadHex);
    EXPECT_EQ(hexEncode(cipher.sealWithNonce(nonce, fromHex(c.plaintextHex), aad)), c.sealedHex) << c.name;

    Result<Bytes> opened = cipher.openWithNonce(nonce, fromHex(c.sealedHex), aad);
    ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().text();
    EXPECT_EQ(hexEncode(*opened), c.plaintextHex) << c.name;
  }
}

TEST(AesGcm, OpenWithNonceRefusesBadInput) {
  const GcmCase& c = kGcmCases[2];
  const AesGcm cipher = makeCipher(fromHex(c.keyHex));
  const Bytes nonce = fromHex(c.nonceHex);
  const Bytes sealed = fromHex(c.sealedHex);
  const Bytes aad = fromHex(c.aadHex);

  // A nonce of the wrong size is an error when opening, while sealWithNonce aborts on one.
  for (std::size_t size : {0u, 8u, 11u, 13u, 16u}) {
    EXPECT_FALSE(cipher.openWithNonce(Bytes(size, 0xca), sealed, aad).has_value()) << "nonce of " << size;
  }
  Bytes otherNonce = nonce;
  // Flips one bit in the last nonce byte. The size is still right, so it is the tag check that has
  // to refuse it.
  otherNonce[11] ^= 1;
  Result<Bytes> wrongNonce = cipher.openWithNonce(otherNonce, sealed, aad);
  ASSERT_FALSE(wrongNonce.has_value());
  EXPECT_TRUE(is(wrongNonce.error(), errDecryptionFailed));

  // Input shorter than the 16-byte tag must give the same error as a tag that doesn't match.
  for (std::size_t size : {0u, 1u, 15u}) {
    Result<Bytes> shortInput = cipher.openWithNonce(nonce, ByteView(sealed).first(size), aad);
    ASSERT_FALSE(shortInput.has_value()) << size;
    EXPECT_TRUE(is(shortInput.error(), errDecryptionFailed));
  }
}

TEST(AesGcm, SealOpenRoundTrip) {
  const AesGcm cipher = makeCipher(testKey(1));
  const std::string aads[] = {"", "header v1"};
  // The sizes sit around the 16-byte AES block: nothing, part of a block, exactly one, one and a
  // byte, then many.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u, 70000u}) {
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (const std::string& aad : aads) {
      const Bytes sealed = cipher.seal(plaintext, asBytes(aad));
      // Sealing adds 12 + 16 = 28 bytes, so 17 bytes become 45. The check is fatal because the
      // slices below rely on this length.
      ASSERT_EQ(sealed.size(), AesGcm::kNonceSize + size + AesGcm::kTagSize);
      Result<Bytes> opened = cipher.open(sealed, asBytes(aad));
      ASSERT_TRUE(opened.has_value()) << "size " << size << ": " << opened.error().text();
      EXPECT_EQ(*opened, plaintext) << "size " << size;

      // The layout is nonce || ciphertext || tag, so the explicit-nonce form opens it too.
      Result<Bytes> split =
          cipher.openWithNonce(ByteView(sealed).first(AesGcm::kNonceSize), ByteView(sealed).subspan(AesGcm::kNonceSize),
                               asBytes(aad));
      ASSERT_TRUE(split.has_value());
      EXPECT_EQ(*split, plaintext);
    }
  }
}

TEST(AesGcm, SealDrawsAFreshNonceEveryTime) {
  const AesGcm cipher = makeCipher(testKey(2));
  const Bytes first = cipher.seal(asBytes("same message"), {});
  const Bytes second = cipher.seal(asBytes("same message"), {});
  // The first 12 bytes are the nonce. Under GCM, two messages sealed with the same key and nonce
  // reveal the XOR of their plaintexts and open the way to forged tags, so even equal messages
  // need different nonces.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
  EXPECT_NE(first, second);
}

TEST(AesGcm, AnyAlteredByteIsRefused) {
  const AesGcm cipher = makeCipher(testKey(3));
  // The 14-byte message seals to 12 + 14 + 16 = 42 bytes, so the loops below try 84 altered
  // copies.
  const Bytes sealed = cipher.seal(asBytes("attack at dawn"), asBytes("aad"));
  // Every position: nonce, ciphertext and tag.
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      // Starts again from the intact bytes, so that just one bit is wrong in each attempt.
      Bytes tampered = sealed;
      tampered[at] ^= flip;
      Result<Bytes> opened = cipher.open(tampered, asBytes("aad"));
      ASSERT_FALSE(opened.has_value()) << "byte " << at << " flipped with " << int{flip};
      EXPECT_TRUE(is(opened.error(), errDecryptionFailed));
    }
  }
}

TEST(AesGcm, WrongContextIsRefused) {
  const AesGcm cipher = makeCipher(testKey(4));
  const AesGcm otherKey = makeCipher(testKey(5));
  const Bytes sealed = cipher.seal(asBytes("attack at dawn"), asBytes("aad"));
  // Shows that the right key and associated data do open these bytes, so each refusal below comes
  // from the one thing its row changes.
  ASSERT_TRUE(cipher.open(sealed, asBytes("aad")).has_value());

  struct Case {
    std::string name;
    Result<Bytes> result;
  };
  Bytes extended = sealed;
  extended.push_back(0);
  // The row cut to 27 bytes is one short of 12 + 16 = 28, the least that can hold a nonce and a
  // tag.
  const Case cases[] = {
      {"wrong associated data", cipher.open(sealed, asBytes("aae"))},
      {"missing associated data", cipher.open(sealed, {})},
      {"wrong key", otherKey.open(sealed, asBytes("aad"))},
      {"last byte cut", cipher.open(ByteView(sealed).first(sealed.size() - 1), asBytes("aad"))},
      {"byte appended", cipher.open(extended, asBytes("aad"))},
      {"empty", cipher.open({}, asBytes("aad"))},
      {"nonce and tag only", cipher.open(ByteView(sealed).first(27), asBytes("aad"))},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_TRUE(is(c.result.error(), errDecryptionFailed)) << c.name << ": " << c.result.error().text();
  }
}

TEST(AesGcm, EveryTruncationIsRefused) {
  const AesGcm cipher = makeCipher(testKey(6));
  const Bytes empty = cipher.seal({}, {});
  ASSERT_EQ(empty.size(), 28u);
  ASSERT_TRUE(cipher.open(empty, {}).has_value());
  EXPECT_TRUE(cipher.open(empty, {})->empty());
  // Lengths 0 to 27 cover a cut nonce, a missing tag and a cut tag.
  for (std::size_t size = 0; size < empty.size(); ++size) {
    EXPECT_FALSE(cipher.open(ByteView(empty).first(size), {}).has_value()) << size;
  }
}

TEST(AesGcm, OneObjectServesSeveralThreads) {
  // One const cipher is shared by reference, so seal and open have to work when several threads
  // call them at once.
  const AesGcm cipher = makeCipher(testKey(7));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. The cipher and the counter are
    // captured by reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&cipher, &failures, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string message = "thread " + std::to_string(t) + " message " + std::to_string(i);
        const Bytes sealed = cipher.seal(asBytes(message), asBytes("aad"));
        Result<Bytes> opened = cipher.open(sealed, asBytes("aad"));
        if (!opened || toText(*opened) != message) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(AesGcm, MovedObjectKeepsTheKey) {
  AesGcm original = makeCipher(testKey(8));
  const Bytes sealed = original.seal(asBytes("payload"), {});
  // The bytes were sealed before the move, so they open only if the key came along.
  AesGcm moved(std::move(original));
  Result<Bytes> opened = moved.open(sealed, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(toText(*opened), "payload");
}

TEST(AesGcmDeathTest, SealWithANonceOfAnotherSizeAborts) {
  // Encrypting under a nonce the caller did not mean would be worse than stopping.
  const AesGcm cipher = makeCipher(testKey(9));
  // EXPECT_DEATH runs the call in a child process and matches what it writes to stderr, so the
  // wording of the abort message is part of the check.
  EXPECT_DEATH((void)cipher.sealWithNonce(Bytes(11, 0), asBytes("text"), {}), "nonce of 11 bytes");
  EXPECT_DEATH((void)cipher.sealWithNonce({}, asBytes("text"), {}), "nonce of 0 bytes");
}

}  // namespace
}  // namespace mervik
