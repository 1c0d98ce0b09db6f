/*
 * Computes SHA-256 digests, either in one call or piece by piece on a context that restarts after
 * each digest. The streaming class reaches its context through state(), and the variants returning
 * Bytes copy the fixed-size digest. An OpenSSL failure aborts the process, so callers have no
 * error to handle.
 */
#include "util/crypto/sha256.hpp"

#include <openssl/evp.h>

#include "util/crypto/openssl_error.hpp"

namespace mervik {

using crypto_detail::opensslFatal;

Sha256Digest sha256Digest(ByteView data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != kSha256Size) {
    opensslFatal("SHA-256");
  }
  return digest;
}

Bytes sha256(ByteView data) {
  Sha256Digest digest = sha256Digest(data);
  return Bytes(digest.begin(), digest.end());
}

struct Sha256::State {
  State() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) opensslFatal("EVP_MD_CTX_new");
    restart();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void restart() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) opensslFatal("SHA-256 init");
  }

  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

Sha256::State& Sha256::state() {
  // A moved-from object has no state and gets a new one here, so it starts an empty message.
  if (!state_) state_ = std::make_unique<State>();
  return *state_;
}

Sha256& Sha256::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(state().ctx, data.data(), data.size()) != 1) {
    opensslFatal("SHA-256 update");
  }
  return *this;
}

Sha256Digest Sha256::finishDigest() {
  State& s = state();
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(s.ctx, digest.data(), &length) != 1 || length != kSha256Size) {
    opensslFatal("SHA-256 final");
  }
  // A finalised context accepts no more input until it is initialised again; this makes the next
  // update begin a new message.
  s.restart();
  return digest;
}

Bytes Sha256::finish() {
  Sha256Digest digest = finishDigest();
  return Bytes(digest.begin(), digest.end());
}

}  // namespace mervik
