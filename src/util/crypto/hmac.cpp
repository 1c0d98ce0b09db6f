/*
 * Computes HMAC-SHA-256 on an OpenSSL MAC context that is keyed once and then reused for one
 * message after another. Pieces go in through update, and finish takes the tag and rewinds the
 * context under the same key. The one-shot function runs the same path on a temporary object.
 */
#include "util/crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

#include "util/crypto/openssl_error.hpp"

namespace mervik {

using crypto_detail::opensslFatal;

namespace {

// The handle is shared by every State and is not freed. Initialising a function-local static is
// thread-safe, so first uses on several threads still fetch once.
EVP_MAC* hmacAlgorithm() {
  // Fetched once: an explicit fetch per message would search the provider store every time.
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (m == nullptr) opensslFatal("HMAC fetch");
    return m;
  }();
  return mac;
}

}  // namespace

struct HmacSha256::State {
  explicit State(ByteView key) : ctx(EVP_MAC_CTX_new(hmacAlgorithm())) {
    if (ctx == nullptr) opensslFatal("EVP_MAC_CTX_new");
    // A writable array, because the parameter builder takes a non-const pointer; the size 0 passed
    // with it makes OpenSSL measure the string.
    char digest[] = OSSL_DIGEST_NAME_SHA2_256;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // A null key pointer means "keep the previous key" to OpenSSL, so an empty key needs a
    // real address.
    static const unsigned char kNoKey = 0;
    const unsigned char* keyData = key.empty() ? &kNoKey : key.data();
    if (EVP_MAC_init(ctx, keyData, key.size(), params) != 1) opensslFatal("HMAC init");
  }
  ~State() { EVP_MAC_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  EVP_MAC_CTX* ctx;
};

HmacSha256::HmacSha256(ByteView key) : state_(std::make_unique<State>(key)) {}
// Defined here, where State is complete: unique_ptr cannot delete a type that is only declared.
HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&& other) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept = default;

HmacSha256::State& HmacSha256::state() {
  if (!state_) {
    std::fputs("fatal: HmacSha256 used after being moved from\n", stderr);
    std::abort();
  }
  return *state_;
}

HmacSha256& HmacSha256::update(ByteView data) {
  // Empty data skips the state() check as well as OpenSSL, so it changes nothing.
  if (!data.empty() && EVP_MAC_update(state().ctx, data.data(), data.size()) != 1) {
    opensslFatal("HMAC update");
  }
  return *this;
}

Bytes HmacSha256::finish() {
  State& s = state();
  Bytes tag(kHmacSha256Size);
  std::size_t length = 0;
  if (EVP_MAC_final(s.ctx, tag.data(), &length, tag.size()) != 1 || length != kHmacSha256Size) {
    opensslFatal("HMAC final");
  }
  // Null key: restart under the key already set.
  if (EVP_MAC_init(s.ctx, nullptr, 0, nullptr) != 1) opensslFatal("HMAC restart");
  return tag;
}

Bytes hmacSha256(ByteView key, ByteView data) { return HmacSha256(key).update(data).finish(); }

}  // namespace mervik
