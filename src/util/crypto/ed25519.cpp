/*
 * Signs, verifies and derives public keys from raw bytes through OpenSSL's EVP interface. Signing
 * and public key derivation both load the seed through privateKey and pass its error on, while
 * verification loads the public key itself and answers only true or false. Each call builds and
 * frees its own key object, so calls share nothing but the thread's OpenSSL error queue, which is
 * emptied again after an OpenSSL failure.
 */
#include "util/crypto/ed25519.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "util/crypto/openssl_error.hpp"
#include "util/crypto/openssl_handles.hpp"

namespace mervik {

using crypto_detail::clearOpensslErrors;
using crypto_detail::opensslError;
using crypto_detail::opensslFatal;
using crypto_detail::Pkey;

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// A null message pointer, even with length zero, is not safe to hand to every OpenSSL path.
const unsigned char kEmpty = 0;
const unsigned char* dataOrEmpty(ByteView v) { return v.empty() ? &kEmpty : v.data(); }

MdCtx newMdCtx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) opensslFatal("EVP_MD_CTX_new");
  return ctx;
}

Result<Pkey> privateKey(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) {
    return fail("Ed25519: a private key has 32 bytes, got " + std::to_string(seed.size()));
  }
  // OpenSSL computes the public half while it loads the seed, which is why ed25519PublicKey can
  // read it back from the same key object.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(opensslError("Ed25519: loading the private key"));
  return key;
}

}  // namespace

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  // Wrong sizes are turned away before OpenSSL is called: a 63-byte signature gives false without
  // touching the error queue.
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) {
    clearOpensslErrors();
    return false;
  }
  MdCtx ctx = newMdCtx();
  // Ed25519 hashes internally: no digest is named, and the message goes in one call.
  const bool valid = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                      dataOrEmpty(message), message.size()) == 1;
  // A bad signature leaves an entry in the error queue; it is an answer, not a failure.
  clearOpensslErrors();
  return valid;
}

Result<Bytes> ed25519Sign(ByteView seed, ByteView message) {
  Result<Pkey> key = privateKey(seed);
  if (!key) return fail(key.error());
  MdCtx ctx = newMdCtx();
  Bytes signature(kEd25519SignatureSize);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, so it
  // must start at 64; any other count afterwards is treated as a failure.
  std::size_t length = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, dataOrEmpty(message), message.size()) != 1 ||
      length != kEd25519SignatureSize) {
    return fail(opensslError("Ed25519: signing"));
  }
  return signature;
}

Result<Bytes> ed25519PublicKey(ByteView seed) {
  Result<Pkey> key = privateKey(seed);
  if (!key) return fail(key.error());
  Bytes publicKey(kEd25519PublicKeySize);
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), publicKey.data(), &length) != 1 ||
      length != kEd25519PublicKeySize) {
    return fail(opensslError("Ed25519: reading the public key"));
  }
  return publicKey;
}

}  // namespace mervik
