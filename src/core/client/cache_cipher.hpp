#pragma once
// Aead: the sealing interface of the attachment cache. A platform may hand the core its own
// cipher (Platform::CacheCipher); otherwise the cache builds one from its key file.

#include <cstddef>
#include <memory>

#include "util/bytes.hpp"
#include "util/crypto/aes_gcm.hpp"
#include "util/result.hpp"

namespace mervik {

// Authenticated encryption with associated data. Implementations are safe to call from several
// threads at once.
class Aead {
 public:
  virtual ~Aead() = default;

  // Bytes of nonce the caller must supply; 0 when the cipher draws its own and places it in the
  // sealed output (the only kind the attachment cache accepts).
  virtual std::size_t nonceSize() const = 0;
  // Bytes the sealed form adds to the plaintext.
  virtual std::size_t overhead() const = 0;
  // The sealed form of `plaintext`, authenticating `aad` as well.
  virtual Bytes seal(ByteView plaintext, ByteView aad) const = 0;
  // The plaintext of `sealed`; an error (wrapping errDecryptionFailed for altered input) when it
  // does not authenticate under `aad`.
  [[nodiscard]] virtual Result<Bytes> open(ByteView sealed, ByteView aad) const = 0;
};

// AES-256-GCM with a random 12-byte nonce before the ciphertext and the 16-byte tag after it
// (nonceSize 0, overhead 28).
std::shared_ptr<const Aead> randomNonceAesGcm(AesGcm key);

}  // namespace mervik
