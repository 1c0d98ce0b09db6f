/*
 * Tests HMAC-SHA-256 in two forms: the one-call hmacSha256, and the HmacSha256 object, which takes
 * a message in pieces through update and gives the tag from finish. Both are held to the same
 * table from rfc4231, so they must agree with each other as well. The object gets its key at
 * construction, and later tests check that the key outlasts finish and moves.
 */
#include "util/crypto/hmac.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex_bytes.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

using test::fromHex;

struct HmacCase {
  std::string name;
  Bytes key;
  Bytes data;
  std::string tagHex;
};

// RFC 4231 section 4 (test case 5 is truncated and checked separately).
std::vector<HmacCase> rfc4231() {
  // Two tests below take case 2 by its position, cases[1], so a row put in ahead of it would
  // change their input. The 131-byte keys are longer than SHA-256's 64-byte block and get hashed
  // first.
  return {
      {"case 1", Bytes(20, 0x0b), toBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6", Bytes(131, 0xaa), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", Bytes(131, 0xaa),
       toBytes("This is a test using a larger than block-size key and a larger than block-size data. "
               "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Not in the RFC; computed with Python's hmac module.
      {"empty key and data", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
}

TEST(HmacSha256, Rfc4231KnownAnswers) {
  for (const HmacCase& c : rfc4231()) {
    EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.tagHex) << c.name;
  }
}

TEST(HmacSha256, Rfc4231TruncatedCase5) {
  const Bytes tag = hmacSha256(Bytes(20, 0x0c), asBytes("Test With Truncation"));
  ASSERT_EQ(tag.size(), kHmacSha256Size);
  // The RFC gives only the first 128 bits of this tag, so 16 of the 32 bytes are compared.
  EXPECT_EQ(hexEncode(ByteView(tag).first(16)), "a3b6167473100ee06e0c796c2955552b");
}

TEST(HmacSha256, StreamingInPiecesEqualsOneShot) {
  for (const HmacCase& c : rfc4231()) {
    // 64 is exactly one SHA-256 block, and 200 is longer than any message in the table. Case 7,
    // with 152 bytes, goes in as 64, 64 and 24.
    for (std::size_t piece : {1u, 3u, 64u, 200u}) {
      HmacSha256 mac(c.key);
      const ByteView data = c.data;
      // Empty data makes no update call at all, so finish must also work straight after
      // construction.
      for (std::size_t at = 0; at < data.size(); at += piece) {
        mac.update(data.subspan(at, std::min(piece, data.size() - at)));
      }
      EXPECT_EQ(hexEncode(mac.finish()), c.tagHex) << c.name << ", piece size " << piece;
    }
  }
}

TEST(HmacSha256, FinishStartsANewMessageUnderTheSameKey) {
  const std::vector<HmacCase> cases = rfc4231();
  const HmacCase& jefe = cases[1];
  HmacSha256 mac(jefe.key);
  EXPECT_EQ(hexEncode(mac.update(jefe.data).finish()), jefe.tagHex);
  EXPECT_EQ(hexEncode(mac.update(jefe.data).finish()), jefe.tagHex);
  // Nothing was added since the last finish, so the tag must be that of an empty message, with no
  // trace of the earlier ones.
  EXPECT_EQ(mac.finish(), hmacSha256(jefe.key, {}));
}

TEST(HmacSha256, KeyAndMessageBothMatter) {
  const Bytes tag = hmacSha256(asBytes("key"), asBytes("message"));
  EXPECT_NE(tag, hmacSha256(asBytes("kez"), asBytes("message")));
  EXPECT_NE(tag, hmacSha256(asBytes("key"), asBytes("messagf")));
  // A key shorter than a block is padded with zeros, so "key" and "key\0" are the same HMAC key.
  EXPECT_EQ(tag, hmacSha256(asBytes(std::string_view("key\0", 4)), asBytes("message")));
}

TEST(HmacSha256, MoveKeepsKeyAndMessage) {
  const std::vector<HmacCase> cases = rfc4231();
  const HmacCase& jefe = cases[1];
  const ByteView data = jefe.data;
  HmacSha256 first(jefe.key);
  // The move happens with 10 of the 28 bytes taken in, so the new object needs the partial state
  // as well as the key.
  first.update(data.first(10));
  HmacSha256 second(std::move(first));
  second.update(data.subspan(10));
  EXPECT_EQ(hexEncode(second.finish()), jefe.tagHex);

  HmacSha256 third(asBytes("other key"));
  // The assignment must replace the key that third was built with. second has already finished, so
  // what passes over is its key and the start of a new message.
  third = std::move(second);
  EXPECT_EQ(hexEncode(third.update(data).finish()), jefe.tagHex);
}

}  // namespace
}  // namespace mervik
