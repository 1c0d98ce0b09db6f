/*
 * Encrypts with AES-256-GCM, either a whole message at once through AesGcm or piece by piece
 * through OpenSSL's EVP interface. Both factories return the same cipher class, but only
 * streamingAesGcm() leaves it the raw key that sealStream() needs to set up an EVP context. A
 * stream draws its nonce when constructed, takes key and associated data in init(), then plaintext
 * in update(), and gives up its tag once in finish().
 */
#include "core/client/files/cache_cipher.hpp"

#include <openssl/evp.h>

#include <optional>

#include "util/crypto/secure_memory.hpp"
#include "util/random.hpp"

namespace mervik {
namespace {

class EvpSealStream final : public AeadSealStream {
 public:
  EvpSealStream() : ctx_(EVP_CIPHER_CTX_new()), nonce_(randomBytes(AesGcm::kNonceSize)) {}
  ~EvpSealStream() override { EVP_CIPHER_CTX_free(ctx_); }
  EvpSealStream(const EvpSealStream&) = delete;
  EvpSealStream& operator=(const EvpSealStream&) = delete;

  // False when OpenSSL refuses the key, nonce or associated data.
  bool init(ByteView key, ByteView aad) {
    // The order matters: the nonce length must be set before the nonce is passed in, and the
    // associated data, marked by the null output pointer, must go in before any plaintext.
    int len = 0;
    return ctx_ != nullptr && EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_.size()), nullptr) == 1 &&
           EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key.data(), nonce_.data()) == 1 &&
           (aad.empty() || EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  }

  ByteView nonce() const override { return nonce_; }

  Result<void> update(ByteView plaintext, std::span<std::uint8_t> out) override {
    if (finished_ || out.size() != plaintext.size()) return fail("cache encryption: misuse of the seal stream");
    // EVP takes int lengths; pieces are split so that any span size works.
    constexpr std::size_t kStep = 1 << 30;
    for (std::size_t done = 0; done < plaintext.size();) {
      const std::size_t n = std::min(kStep, plaintext.size() - done);
      int len = 0;
      // GCM gives one output byte per input byte and holds nothing back, so a `len` other than `n`
      // counts as a failure.
      if (EVP_EncryptUpdate(ctx_, out.data() + done, &len, plaintext.data() + done, static_cast<int>(n)) != 1 ||
          len != static_cast<int>(n)) {
        return fail("cache encryption failed");
      }
      done += n;
    }
    return {};
  }

  Result<std::array<std::uint8_t, 16>> finish() override {
    if (finished_) return fail("cache encryption: misuse of the seal stream");
    // Set before OpenSSL is called, so that a failed finish() closes the stream too and later
    // calls are refused.
    finished_ = true;
    std::array<std::uint8_t, 16> tag{};
    int len = 0;
    // For GCM the final call writes no ciphertext; `tag` is just a valid output pointer until the
    // second call fills it, which works only after the final one.
    if (EVP_EncryptFinal_ex(ctx_, tag.data(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
      return fail("cache encryption failed");
    }
    return tag;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  Bytes nonce_;
  bool finished_ = false;
};

class RandomNonceAesGcm final : public Aead {
 public:
  RandomNonceAesGcm(AesGcm key, std::optional<SecretBytes> raw) : key_(std::move(key)), raw_(std::move(raw)) {}
  std::size_t nonceSize() const override { return 0; }
  std::size_t overhead() const override { return AesGcm::kNonceSize + AesGcm::kTagSize; }
  Bytes seal(ByteView plaintext, ByteView aad) const override { return key_.seal(plaintext, aad); }
  Result<Bytes> open(ByteView sealed, ByteView aad) const override { return key_.open(sealed, aad); }
  std::unique_ptr<AeadSealStream> sealStream(ByteView aad) const override {
    if (!raw_) return nullptr;
    auto stream = std::make_unique<EvpSealStream>();
    // A failed setup looks the same to the caller as a cipher that cannot stream: both give null.
    if (!stream->init(raw_->view(), aad)) return nullptr;
    return stream;
  }

 private:
  AesGcm key_;
  std::optional<SecretBytes> raw_;  // only when built from the raw key
};

}  // namespace

std::shared_ptr<const Aead> randomNonceAesGcm(AesGcm key) {
  return std::make_shared<RandomNonceAesGcm>(std::move(key), std::nullopt);
}

Result<std::shared_ptr<const Aead>> streamingAesGcm(ByteView key) {
  auto aes = AesGcm::create(key);
  if (!aes) return fail(aes.error());
  // A key that create() refuses never gets here, which matters because init() hands OpenSSL the
  // key pointer without a length.
  return std::shared_ptr<const Aead>(std::make_shared<RandomNonceAesGcm>(std::move(*aes), SecretBytes(key)));
}

}  // namespace mervik
