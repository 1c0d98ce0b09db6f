#pragma once
// AES-256-GCM authenticated encryption (NIST SP 800-38D) with 12-byte nonces and 16-byte tags.

#include <cstddef>

#include "util/bytes.hpp"
#include "util/crypto/secure_memory.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace mervik {

// Opening failed: the sealed message was altered, truncated, sealed under another key or
// another associated data. Callers test for it with is(err, errDecryptionFailed).
extern const Error errDecryptionFailed;

// One AES-256 key, used to seal and open many messages. Const members are safe to call from
// several threads at once (each call works on its own cipher state). Move-only; the key copy is
// wiped when the object ends. A moved-from object may only be destroyed or assigned to.
class AesGcm {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // Fails unless `key` is exactly kKeySize bytes.
  [[nodiscard]] static Result<AesGcm> create(ByteView key);

  // ciphertext || tag for `plaintext` under `nonce` (exactly kNonceSize bytes), authenticating
  // `aad` as well. A nonce must never repeat under one key: prefer seal(), which draws a random
  // one. A nonce of another size is a programming error and aborts the process.
  Bytes sealWithNonce(ByteView nonce, ByteView plaintext, ByteView aad) const;
  // The plaintext of ciphertext || tag; errDecryptionFailed when authentication fails or
  // `sealed` is shorter than a tag, an error when the nonce is not kNonceSize bytes. Never
  // hands out plaintext that did not authenticate.
  [[nodiscard]] Result<Bytes> openWithNonce(ByteView nonce, ByteView sealed, ByteView aad) const;

  // random nonce || ciphertext || tag.
  Bytes seal(ByteView plaintext, ByteView aad) const;
  // The plaintext of what seal() produced; errDecryptionFailed when `sealed` is shorter than
  // nonce and tag or does not authenticate.
  [[nodiscard]] Result<Bytes> open(ByteView sealed, ByteView aad) const;

 private:
  explicit AesGcm(SecretBytes key) : key_(std::move(key)) {}
  SecretBytes key_;
};

}  // namespace mervik
