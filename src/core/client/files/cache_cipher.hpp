#pragma once
// Aead: the sealing interface of the attachment cache. A platform may hand the core its own
// cipher (Platform::CacheCipher); otherwise the cache builds one from its key file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/bytes.hpp"
#include "util/crypto/aes_gcm.hpp"
#include "util/result.hpp"

namespace mervik {

// Authenticated encryption with associated data. Implementations are safe to call from several
// threads at once.
// Seals one message piece by piece into the random-nonce form (nonce, ciphertext, tag): write
// nonce() first, then the output of update() for every piece in order, then finish()'s tag. One
// object per message and per thread.
class AeadSealStream {
 public:
  virtual ~AeadSealStream() = default;
  // The random nonce that starts the sealed form.
  virtual ByteView nonce() const = 0;
  // Encrypts `plaintext` into `out`, which must be exactly as long.
  [[nodiscard]] virtual Result<void> update(ByteView plaintext, std::span<std::uint8_t> out) = 0;
  // The 16-byte tag over everything passed to update(); the stream is finished afterwards.
  [[nodiscard]] virtual Result<std::array<std::uint8_t, 16>> finish() = 0;
};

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
  // A stream that produces the same form as seal() piece by piece, or null when this cipher
  // only seals whole messages.
  virtual std::unique_ptr<AeadSealStream> sealStream(ByteView /*aad*/) const { return nullptr; }
};

// AES-256-GCM with a random 12-byte nonce before the ciphertext and the 16-byte tag after it
// (nonceSize 0, overhead 28).
std::shared_ptr<const Aead> randomNonceAesGcm(AesGcm key);
// The same cipher from the raw 32-byte key; it also seals in pieces (sealStream). Fails for a
// key of another size.
[[nodiscard]] Result<std::shared_ptr<const Aead>> streamingAesGcm(ByteView key);

}  // namespace mervik
