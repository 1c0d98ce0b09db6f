/*
 * Adapts AesGcm to the Aead interface by forwarding to a key held by value, so callers see only a
 * shared, const cipher.
 */
#include "core/client/cache_cipher.hpp"

namespace mervik {
namespace {

class RandomNonceAesGcm final : public Aead {
 public:
  explicit RandomNonceAesGcm(AesGcm key) : key_(std::move(key)) {}
  std::size_t nonceSize() const override { return 0; }
  // A 100-byte plaintext seals to 100 + 12 + 16 = 128 bytes.
  std::size_t overhead() const override { return AesGcm::kNonceSize + AesGcm::kTagSize; }
  Bytes seal(ByteView plaintext, ByteView aad) const override { return key_.seal(plaintext, aad); }
  Result<Bytes> open(ByteView sealed, ByteView aad) const override { return key_.open(sealed, aad); }

 private:
  AesGcm key_;
};

}  // namespace

std::shared_ptr<const Aead> randomNonceAesGcm(AesGcm key) { return std::make_shared<RandomNonceAesGcm>(std::move(key)); }

}  // namespace mervik
