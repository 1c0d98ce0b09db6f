#pragma once
// X25519 Diffie-Hellman (RFC 7748).

#include <cstddef>

#include "util/bytes.hpp"
#include "util/crypto/secure_memory.hpp"
#include "util/result.hpp"

namespace mervik {

// A private scalar and its public key. Const members are safe to call from several threads at
// once. Move-only; the private key is wiped when the object ends. A moved-from pair may only be
// destroyed or assigned to.
class X25519KeyPair {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kSharedSecretSize = 32;

  // A fresh key pair from the secure random generator.
  [[nodiscard]] static Result<X25519KeyPair> generate();
  // The pair for a stored private key (exactly 32 bytes; clamping is applied as RFC 7748 says).
  [[nodiscard]] static Result<X25519KeyPair> fromPrivateKey(ByteView privateKey);

  // The 32-byte public key to send to the peer.
  ByteView publicKey() const { return publicKey_; }
  // The 32-byte private key, for storing it; treat the bytes as secret.
  ByteView privateKey() const { return privateKey_.view(); }

  // The 32-byte shared secret with `peerPublic`. Fails when the peer key is not 32 bytes or
  // the result is all zero (a low-order peer point, which would leave the secret guessable).
  // Feed the result through a KDF before using it as a key.
  [[nodiscard]] Result<Bytes> sharedSecret(ByteView peerPublic) const;

 private:
  X25519KeyPair(SecretBytes privateKey, Bytes publicKey)
      : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)) {}
  SecretBytes privateKey_;
  Bytes publicKey_;
};

}  // namespace mervik
