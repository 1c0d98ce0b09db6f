#pragma once
// Internal to util/crypto: owning handles for the OpenSSL key objects several files use.

#include <openssl/evp.h>

#include <memory>

namespace mervik::crypto_detail {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

}  // namespace mervik::crypto_detail
