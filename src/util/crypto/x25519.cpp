/*
 * Creates, restores and uses X25519 key pairs through OpenSSL's EVP interface. A pair stores raw
 * key bytes, not OpenSSL handles; each call builds the handles it needs and owning wrappers
 * release them on every return path. Both factories have OpenSSL derive the public key from the
 * private one, so the two halves always match. A failed context allocation goes to opensslFatal,
 * while other failures come back as an Error.
 */
#include "util/crypto/x25519.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "util/crypto/openssl_error.hpp"
#include "util/crypto/openssl_handles.hpp"

namespace mervik {

using crypto_detail::opensslError;
using crypto_detail::opensslFatal;
using crypto_detail::Pkey;

namespace {

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// The length argument goes in as the buffer's capacity and comes back as the bytes written, so a
// short key is refused as well as a failed call.
Result<Bytes> rawPublicKey(EVP_PKEY* key) {
  Bytes out(X25519KeyPair::kKeySize);
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size()) {
    return fail(opensslError("X25519: reading the public key"));
  }
  return out;
}

}  // namespace

Result<X25519KeyPair> X25519KeyPair::generate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  if (!ctx) opensslFatal("EVP_PKEY_CTX_new_id");
  // Has to start as null: keygen then allocates the key itself and stores it here.
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return fail(opensslError("X25519: key generation"));
  }
  // Takes over the new key before the next fallible step, so the early returns below release it.
  Pkey key(raw);
  SecretBytes privateKey(kKeySize);
  std::size_t length = privateKey.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), privateKey.span().data(), &length) != 1 || length != kKeySize) {
    return fail(opensslError("X25519: reading the private key"));
  }
  Result<Bytes> publicKey = rawPublicKey(key.get());
  if (!publicKey) return fail(publicKey.error());
  return X25519KeyPair(std::move(privateKey), std::move(*publicKey));
}

Result<X25519KeyPair> X25519KeyPair::fromPrivateKey(ByteView privateKey) {
  // Checked before OpenSSL is called, so the message can name the actual size.
  if (privateKey.size() != kKeySize) {
    return fail("X25519: a private key has 32 bytes, got " + std::to_string(privateKey.size()));
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return fail(opensslError("X25519: loading the private key"));
  Result<Bytes> publicKey = rawPublicKey(key.get());
  if (!publicKey) return fail(publicKey.error());
  // The pair keeps the bytes as given, so privateKey() returns the stored form unchanged.
  return X25519KeyPair(SecretBytes(privateKey), std::move(*publicKey));
}

Result<Bytes> X25519KeyPair::sharedSecret(ByteView peerPublic) const {
  if (peerPublic.size() != kKeySize) {
    return fail("X25519: a peer public key has 32 bytes, got " + std::to_string(peerPublic.size()));
  }
  // Rebuilt from the raw bytes on each call, so concurrent calls on one pair share no OpenSSL
  // object.
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey_.data(), privateKey_.size()));
  if (!own) return fail(opensslError("X25519: loading the private key"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!peer) return fail(opensslError("X25519: loading the peer key"));

  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx) opensslFatal("EVP_PKEY_CTX_new");
  Bytes secret(kSharedSecretSize);
  std::size_t length = secret.size();
  // The order is fixed: init, then peer, then derive. The || chain stops at the first failure, and
  // the last test refuses a result of unexpected length.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != kSharedSecretSize) {
    wipe(secret);
    // OpenSSL refuses an all-zero result itself; the check below does not rely on that.
    return fail(opensslError("X25519: key agreement with the peer key failed"));
  }
  // Built once, on first use; C++ makes that initialisation thread-safe, which this const method
  // needs.
  static const Bytes kZero(kSharedSecretSize, 0);
  if (constantTimeEqual(secret, kZero)) return fail("X25519: the peer key is a low-order point");
  return secret;
}

}  // namespace mervik
