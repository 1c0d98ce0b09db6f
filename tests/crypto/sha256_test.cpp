/*
 * Checks SHA-256 through its one-shot functions and through the streaming hasher, using one shared
 * table of known digests. The streaming tests show that the split into pieces does not matter,
 * that finishing resets the hasher, and that a move takes the unfinished message along.
 */
#include "util/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/hex.hpp"

namespace mervik {
namespace {

struct DigestCase {
  std::string name;
  std::string message;
  std::string digestHex;
};

// FIPS 180-2 appendix B examples plus the empty message.
std::vector<DigestCase> knownAnswers() {
  // Keep the order of the first two rows: the tests below use index 0 as the digest of the empty
  // message and index 1 as that of "abc".
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256, KnownAnswers) {
  for (const DigestCase& c : knownAnswers()) {
    EXPECT_EQ(hexEncode(sha256(asBytes(c.message))), c.digestHex) << c.name;
    const Sha256Digest digest = sha256Digest(asBytes(c.message));
    EXPECT_EQ(hexEncode(digest), c.digestHex) << c.name;
  }
}

TEST(Sha256, StreamingInPiecesEqualsOneShot) {
  std::string message;
  // The cast keeps the low eight bits, so i = 8 gives 255 and i = 9 gives 30 (286 - 256). As 31 is
  // odd, the pattern repeats only after 256 bytes, and neighbouring 64-byte blocks differ.
  for (int i = 0; i < 1000; ++i) message += static_cast<char>(i * 31 + 7);
  const Bytes expected = sha256(asBytes(message));
  // Piece sizes around the 64-byte block boundary catch buffering mistakes.
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 999u, 1000u}) {
    Sha256 hasher;
    for (std::size_t at = 0; at < message.size(); at += piece) {
      // substr clips the last piece: with pieces of 999 the second one is a single byte.
      hasher.update(asBytes(std::string_view(message).substr(at, piece)));
      // An empty update in mid-message must change nothing.
      hasher.update({});
    }
    EXPECT_EQ(hasher.finish(), expected) << "piece size " << piece;
  }
}

TEST(Sha256, FinishStartsANewMessage) {
  Sha256 hasher;
  EXPECT_EQ(hexEncode(hasher.finish()), knownAnswers()[0].digestHex);
  // The same hasher is used again without a reset, so anything left over from the earlier finish
  // would change this digest.
  hasher.update(asBytes("ab")).update(asBytes("c"));
  EXPECT_EQ(hexEncode(hasher.finish()), knownAnswers()[1].digestHex);
  hasher.update(asBytes("abc"));
  EXPECT_EQ(hexEncode(hasher.finishDigest()), knownAnswers()[1].digestHex);
}

TEST(Sha256, MoveCarriesTheMessageAlong) {
  Sha256 first;
  first.update(asBytes("a"));
  Sha256 second(std::move(first));
  second.update(asBytes("bc"));
  EXPECT_EQ(hexEncode(second.finish()), knownAnswers()[1].digestHex);

  // The moved-from object starts over like a new one.
  first.update(asBytes("abc"));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(hexEncode(first.finish()), knownAnswers()[1].digestHex);

  Sha256 third;
  third.update(asBytes("ignored"));
  second.update(asBytes("ab"));
  // The target has "ignored" pending. The assignment must drop that and take over "ab", or the
  // digest would not be that of "abc".
  third = std::move(second);
  third.update(asBytes("c"));
  EXPECT_EQ(hexEncode(third.finish()), knownAnswers()[1].digestHex);
}

}  // namespace
}  // namespace mervik
