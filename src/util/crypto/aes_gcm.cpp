#include "util/crypto/aes_gcm.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/crypto/openssl_error.hpp"

namespace mervik {

using crypto_detail::clearOpensslErrors;
using crypto_detail::opensslFatal;

const Error errDecryptionFailed("the message cannot be decrypted: it is damaged or was sealed with another key");

namespace {

// EVP update calls take an int length; larger buffers go through in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

class CipherCtx {
 public:
  CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) opensslFatal("EVP_CIPHER_CTX_new");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Feeds `in` to the cipher; `out` (same length as `in`, or null for associated data) receives
// the output. False on failure.
bool updateAll(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* in, std::size_t size, unsigned char* out) {
  while (size > 0) {
    const std::size_t slice = std::min(size, kMaxSlice);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(slice))
                           : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(slice));
    if (ok != 1) return false;
    // GCM is a stream mode: it returns all input at once. Associated data returns its length.
    if (static_cast<std::size_t>(written) != slice) return false;
    in += slice;
    if (out != nullptr) out += slice;
    size -= slice;
  }
  return true;
}

// Moved-from objects hold no key; OpenSSL would silently run without one.
void requireKey(ByteView key) {
  if (key.size() != AesGcm::kKeySize) {
    std::fputs("fatal: AesGcm used after being moved from\n", stderr);
    std::abort();
  }
}

// Writes ciphertext || tag (plaintext.size() + kTagSize bytes) to `out`.
void sealTo(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad, unsigned char* out) {
  if (nonce.size() != AesGcm::kNonceSize) {
    std::fprintf(stderr, "fatal: AES-GCM nonce of %zu bytes, expected %zu\n", nonce.size(), AesGcm::kNonceSize);
    std::abort();
  }
  requireKey(key);
  CipherCtx ctx;
  // The default GCM IV length is 12 bytes, so key and nonce go in with the cipher.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    opensslFatal("AES-GCM encrypt init");
  }
  if (!updateAll(ctx.get(), true, aad.data(), aad.size(), nullptr) ||
      !updateAll(ctx.get(), true, plaintext.data(), plaintext.size(), out)) {
    opensslFatal("AES-GCM encrypt");
  }
  unsigned char* tag = out + plaintext.size();
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tag, &written) != 1 || written != 0) opensslFatal("AES-GCM encrypt final");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(AesGcm::kTagSize), tag) != 1) {
    opensslFatal("AES-GCM tag");
  }
}

}  // namespace

Result<AesGcm> AesGcm::create(ByteView key) {
  if (key.size() != kKeySize) {
    return fail("AES-256-GCM needs a " + std::to_string(kKeySize) + "-byte key, got " + std::to_string(key.size()));
  }
  return AesGcm(SecretBytes(key));
}

Bytes AesGcm::sealWithNonce(ByteView nonce, ByteView plaintext, ByteView aad) const {
  Bytes sealed(plaintext.size() + kTagSize);
  sealTo(key_.view(), nonce, plaintext, aad, sealed.data());
  return sealed;
}

Result<Bytes> AesGcm::openWithNonce(ByteView nonce, ByteView sealed, ByteView aad) const {
  if (nonce.size() != kNonceSize) {
    return fail("AES-256-GCM needs a " + std::to_string(kNonceSize) + "-byte nonce, got " +
                std::to_string(nonce.size()));
  }
  if (sealed.size() < kTagSize) return fail(errDecryptionFailed);
  const std::size_t textSize = sealed.size() - kTagSize;

  requireKey(key_.view());
  CipherCtx ctx;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1) {
    opensslFatal("AES-GCM decrypt init");
  }
  // OpenSSL wants a writable tag buffer.
  unsigned char tag[kTagSize];
  std::copy_n(sealed.data() + textSize, kTagSize, tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    opensslFatal("AES-GCM set tag");
  }
  Bytes plaintext(textSize);
  if (!updateAll(ctx.get(), false, aad.data(), aad.size(), nullptr) ||
      !updateAll(ctx.get(), false, sealed.data(), textSize, plaintext.data())) {
    opensslFatal("AES-GCM decrypt");
  }
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + textSize, &written) != 1) {
    // Wipe what was decrypted: it did not authenticate and must not leak through the buffer.
    wipe(plaintext);
    clearOpensslErrors();
    return fail(errDecryptionFailed);
  }
  return plaintext;
}

Bytes AesGcm::seal(ByteView plaintext, ByteView aad) const {
  Bytes sealed(kNonceSize + plaintext.size() + kTagSize);
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceSize)) != 1) opensslFatal("RAND_bytes");
  sealTo(key_.view(), ByteView(sealed).first(kNonceSize), plaintext, aad, sealed.data() + kNonceSize);
  return sealed;
}

Result<Bytes> AesGcm::open(ByteView sealed, ByteView aad) const {
  if (sealed.size() < kNonceSize + kTagSize) return fail(errDecryptionFailed);
  return openWithNonce(sealed.first(kNonceSize), sealed.subspan(kNonceSize), aad);
}

}  // namespace mervik
