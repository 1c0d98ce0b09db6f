/*
 * Handles empty input before calling OpenSSL's constant-time compare and cleanse, so neither
 * receives an empty view's null pointer.
 */
#include "util/crypto/secure_memory.hpp"

#include <openssl/crypto.h>

namespace mervik {

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

}  // namespace mervik
