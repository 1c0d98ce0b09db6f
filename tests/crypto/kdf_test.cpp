/*
 * Derives keys with pbkdf2Sha256 and hkdfSha256 and holds them to fixed hex answers, then checks
 * which parameters both functions refuse. The known-answer tests walk a table, derive one key per
 * row and compare its hex form, with the row's name in the failure message. Other tests compare
 * derivations with one another, which pins down properties of HKDF without a stored answer. Both
 * functions report failure through Result, so the tests check a result before they read the key
 * from it.
 */
#include "util/crypto/kdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/hex.hpp"

namespace mervik {
namespace {

// Half-open, so range(0xf0, 0xfa) gives the ten bytes f0 to f9. The bounds are int so that 0x100
// can be passed: range(0xb0, 0x100) ends with ff, where a one-byte bound would wrap to 0 and give
// nothing.
Bytes range(int from, int to) {
  Bytes out;
  for (int b = from; b < to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

struct Pbkdf2Case {
  std::string name;
  std::string password;
  std::string salt;
  std::uint32_t iterations;
  // Counted in bytes, so keyHex has twice as many digits: 64 bytes are 128 digits.
  std::size_t length;
  std::string keyHex;
};

TEST(Pbkdf2Sha256, KnownAnswers) {
  // RFC 7914 section 11, then RFC 6070's inputs with SHA-256 (values from Python's hashlib).
  const Pbkdf2Case cases[] = {
      {"RFC 7914 passwd", "passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"RFC 7914 Password", "Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      {"1 iteration", "password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"2 iterations", "password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"4096 iterations", "password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"long inputs, two blocks", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {"empty password and salt", "", "", 1, 32, "f7cb9f6709c0bb8b714ee88f1bc89157ab9a3b701edf93b781d7d4ca5c71207a"},
  };
  for (const Pbkdf2Case& c : cases) {
    Result<Bytes> key = pbkdf2Sha256(asBytes(c.password), asBytes(c.salt), c.iterations, c.length);
    // This must stop the test, because the next line dereferences the result. The streamed text is
    // evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().text();
    EXPECT_EQ(hexEncode(*key), c.keyHex) << c.name;
  }
}

TEST(Pbkdf2Sha256, RefusesDegenerateParameters) {
  struct BadCase {
    std::string name;
    std::uint32_t iterations;
    std::size_t length;
  };
  // Each row has one bad value and keeps the other usable, so a refusal can only come from the
  // value under test. 0x80000000 is 2147483648, one above the INT_MAX of a 32-bit int: it fits the
  // unsigned types here but not an int.
  const BadCase cases[] = {
      {"zero iterations", 0, 32},
      {"zero length", 1, 0},
      {"iterations above INT_MAX", 0x80000000u, 32},
      {"length above INT_MAX", 1, std::size_t{0x80000000u}},
  };
  for (const BadCase& c : cases) {
    Result<Bytes> key = pbkdf2Sha256(asBytes("password"), asBytes("salt"), c.iterations, c.length);
    EXPECT_FALSE(key.has_value()) << c.name;
    // EXPECT_FALSE lets the loop go on, so the error is read only if there is one.
    if (!key) {
      EXPECT_NE(key.error().text().find("PBKDF2"), std::string::npos) << key.error().text();
    }
  }
}

struct HkdfCase {
  std::string name;
  Bytes secret;
  Bytes salt;
  Bytes info;
  std::size_t length;
  std::string keyHex;
};

TEST(HkdfSha256, Rfc5869KnownAnswers) {
  // SHA-256 yields 32 bytes a round, so the lengths also test how rounds are joined and cut: 42
  // bytes take two rounds (32 + 10) and 82 take three (32 + 32 + 18).
  const HkdfCase cases[] = {
      {"case 1", Bytes(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2, long inputs", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3, no salt and no info", Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // Not in the RFC; computed with an HMAC-based HKDF in Python.
      {"empty secret", {}, toBytes("salt"), toBytes("info"), 32,
       "7aac7b8120501c2c8e1ee50e6cde135361e99ceb9d8d406ac528b9e9175614c0"},
      {"info longer than a kilobyte", toBytes("secret"), toBytes("salt"), Bytes(3000, 'i'), 32,
       "416f493fc5838db37d55d6eb5ca1210a401369cffc23e221ca4a8d653e072404"},
  };
  for (const HkdfCase& c : cases) {
    Result<Bytes> key = hkdfSha256(c.secret, c.salt, c.info, c.length);
    ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().text();
    EXPECT_EQ(hexEncode(*key), c.keyHex) << c.name;
  }
}

TEST(HkdfSha256, NoSaltMeansThirtyTwoZeroBytes) {
  Result<Bytes> unsalted = hkdfSha256(asBytes("secret"), {}, asBytes("info"), 32);
  Result<Bytes> zeroSalt = hkdfSha256(asBytes("secret"), Bytes(32, 0), asBytes("info"), 32);
  ASSERT_TRUE(unsalted.has_value());
  ASSERT_TRUE(zeroSalt.has_value());
  EXPECT_EQ(*unsalted, *zeroSalt);
}

TEST(HkdfSha256, LengthLimits) {
  Result<Bytes> longest = hkdfSha256(asBytes("secret"), asBytes("salt"), asBytes("info"), kHkdfSha256MaxLength);
  ASSERT_TRUE(longest.has_value()) << longest.error().text();
  // HKDF numbers its blocks with a single byte starting at 1, so the limit is 255 blocks of 32
  // bytes, which is 8160.
  ASSERT_EQ(longest->size(), 8160u);
  // The final block (counter 255) from Python.
  EXPECT_EQ(hexEncode(ByteView(*longest).last(16)), "608ce9a3384a329dbdad5279657624f6");

  // The values are nothing at all, one byte past the limit (8161), and 1048576, which is far
  // beyond it.
  for (std::size_t bad : {std::size_t{0}, kHkdfSha256MaxLength + 1, std::size_t{1} << 20}) {
    Result<Bytes> key = hkdfSha256(asBytes("secret"), asBytes("salt"), asBytes("info"), bad);
    EXPECT_FALSE(key.has_value()) << "length " << bad;
  }
}

TEST(HkdfSha256, ShorterOutputIsAPrefix) {
  Result<Bytes> full = hkdfSha256(asBytes("secret"), asBytes("salt"), asBytes("info"), 64);
  Result<Bytes> part = hkdfSha256(asBytes("secret"), asBytes("salt"), asBytes("info"), 20);
  Result<Bytes> otherInfo = hkdfSha256(asBytes("secret"), asBytes("salt"), asBytes("inf0"), 20);
  ASSERT_TRUE(full && part && otherInfo);
  // The length only decides where the chain of blocks is cut, so the 20-byte key equals the first
  // 20 bytes of the 64-byte one. A caller therefore cannot get unrelated keys by changing the
  // length; that takes a different info, as the next check shows with one changed character.
  EXPECT_EQ(Bytes(full->begin(), full->begin() + 20), *part);
  EXPECT_NE(*part, *otherInfo);
}

}  // namespace
}  // namespace mervik
