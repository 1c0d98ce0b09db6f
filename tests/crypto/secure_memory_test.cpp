/*
 * Checks the helpers for secrets in memory: a byte comparison, a wipe and an owning buffer. The
 * comparison runs over a table in both argument orders. The wipe and the buffer are judged by the
 * bytes left afterwards, including those next to a wiped range and those of a moved-from object.
 */
#include "util/crypto/secure_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace mervik {
namespace {

struct EqualCase {
  std::string name;
  std::string a;
  std::string b;
  bool equal;
};

TEST(ConstantTimeEqual, Table) {
  const std::string longText(1000, 'x');
  std::string longLastDiffers = longText;
  longLastDiffers.back() = 'y';
  // The rows with embedded zeros pass the length 3 explicitly. Built from the literal alone, both
  // strings would end at the zero, become "a" and compare equal.
  const EqualCase cases[] = {
      {"both empty", "", "", true},
      {"same content", "secret-token", "secret-token", true},
      {"long same", longText, longText, true},
      {"first byte differs", "Aecret-token", "secret-token", false},
      {"middle byte differs", "secret_token", "secret-token", false},
      {"last byte differs", "secret-tokeN", "secret-token", false},
      {"long last byte differs", longText, longLastDiffers, false},
      {"prefix is shorter", "secret", "secret-token", false},
      {"prefix is longer", "secret-token", "secret", false},
      {"empty against non-empty", "", "x", false},
      {"embedded zero bytes differ", std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const EqualCase& c : cases) {
    EXPECT_EQ(constantTimeEqual(asBytes(c.a), asBytes(c.b)), c.equal) << c.name;
    // Swapping the arguments catches a comparison that takes its length from one side only.
    EXPECT_EQ(constantTimeEqual(asBytes(c.b), asBytes(c.a)), c.equal) << c.name << " (swapped)";
  }
}

TEST(Wipe, ZeroesTheWholeBufferAndAcceptsEmpty) {
  Bytes buffer(100, 0xAB);
  wipe(buffer);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));

  Bytes part(10, 0xCD);
  // Covers indexes 2, 3 and 4, so the bytes on both sides must keep 0xCD.
  wipe(std::span<std::uint8_t>(part).subspan(2, 3));
  EXPECT_EQ(part, (Bytes{0xCD, 0xCD, 0, 0, 0, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD}));

  Bytes empty;
  wipe(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(SecretBytes, HoldsACopyOrTakesOverABuffer) {
  Bytes original = toBytes("key material");
  SecretBytes copy{ByteView(original)};
  EXPECT_EQ(toText(copy.view()), "key material");
  original[0] = 'K';
  EXPECT_EQ(toText(copy.view()), "key material") << "a copy must not share the caller's buffer";

  Bytes adopted = toBytes("adopted");
  // The address is noted before the move, as adopted no longer owns the buffer afterwards.
  const std::uint8_t* buffer = adopted.data();
  SecretBytes owner(std::move(adopted));
  EXPECT_EQ(owner.data(), buffer) << "taking over must not leave an unwiped copy behind";
  EXPECT_EQ(owner.size(), 7u);

  // The number is a size, not content: four bytes that start as zero.
  SecretBytes sized(4);
  EXPECT_EQ(Bytes(sized.view().begin(), sized.view().end()), Bytes(4, 0));
  sized.span()[1] = 7;
  EXPECT_EQ(sized.view()[1], 7);
}

TEST(SecretBytes, MoveLeavesTheSourceEmpty) {
  SecretBytes a(asBytes("first"));
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
  EXPECT_EQ(toText(b.view()), "first");

  SecretBytes c(asBytes("second"));
  // The target already holds "second", so this tests replacing old content, not just filling an
  // empty object.
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(toText(c.view()), "first");
}

}  // namespace
}  // namespace mervik
