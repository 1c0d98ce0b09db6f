// Failures inside util/crypto must not leave entries in OpenSSL's per-thread error queue:
// TLS code reads that queue after its own calls and would report a stale crypto failure.

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "util/crypto/aes_gcm.hpp"
#include "util/crypto/ed25519.hpp"
#include "util/crypto/x25519.hpp"

namespace mervik {
namespace {

TEST(OpensslErrorQueue, ExpectedFailuresLeaveItEmpty) {
  ERR_clear_error();

  Result<X25519KeyPair> pair = X25519KeyPair::generate();
  ASSERT_TRUE(pair.has_value());
  EXPECT_FALSE(pair->sharedSecret(Bytes(32, 0)).has_value());
  EXPECT_EQ(ERR_peek_error(), 0u) << "after a low-order X25519 peer";

  Result<AesGcm> cipher = AesGcm::create(Bytes(32, 1));
  ASSERT_TRUE(cipher.has_value());
  Bytes sealed = cipher->seal(asBytes("text"), {});
  sealed.back() ^= 1;
  EXPECT_FALSE(cipher->open(sealed, {}).has_value());
  EXPECT_EQ(ERR_peek_error(), 0u) << "after a bad GCM tag";

  Result<Bytes> publicKey = ed25519PublicKey(Bytes(32, 2));
  ASSERT_TRUE(publicKey.has_value());
  EXPECT_FALSE(ed25519Verify(*publicKey, asBytes("message"), Bytes(64, 0xff)));
  EXPECT_EQ(ERR_peek_error(), 0u) << "after a bad Ed25519 signature";
  // 0xff... is not the encoding of a curve point.
  EXPECT_FALSE(ed25519Verify(Bytes(32, 0xff), asBytes("message"), Bytes(64, 0)));
  EXPECT_EQ(ERR_peek_error(), 0u) << "after an invalid Ed25519 public key";
}

}  // namespace
}  // namespace mervik
