/*
 * Derives key bytes with PBKDF2 or HKDF through OpenSSL. Both functions check the caller's sizes
 * first, derive straight into the buffer they return, and wipe that buffer if OpenSSL reports a
 * failure. PBKDF2 is a single library call, while HKDF fetches the algorithm and describes its
 * inputs in a parameter list.
 */
#include "util/crypto/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <string>

#include "util/crypto/openssl_error.hpp"
#include "util/crypto/secure_memory.hpp"

namespace mervik {

using crypto_detail::opensslError;
using crypto_detail::opensslFatal;

namespace {

// OpenSSL reads a null pointer as "not given" even with a zero length; empty inputs need a
// real address.
const unsigned char kEmpty = 0;
const unsigned char* dataOrEmpty(ByteView v) { return v.empty() ? &kEmpty : v.data(); }

}  // namespace

Result<Bytes> pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
  if (iterations == 0) return fail("PBKDF2: the iteration count must be positive");
  // OpenSSL takes these counts as int, so they are bounded before the casts below: 3000000000
  // iterations would otherwise arrive as -1294967296.
  if (iterations > static_cast<std::uint32_t>(INT_MAX)) return fail("PBKDF2: the iteration count is too large");
  if (length == 0) return fail("PBKDF2: the output length must be positive");
  if (length > static_cast<std::size_t>(INT_MAX)) return fail("PBKDF2: the output length is too large");
  if (password.size() > static_cast<std::size_t>(INT_MAX) || salt.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("PBKDF2: the password or salt is too long");
  }
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(dataOrEmpty(password)), static_cast<int>(password.size()),
                        dataOrEmpty(salt), static_cast<int>(salt.size()), static_cast<int>(iterations),
                        EVP_sha256(), static_cast<int>(length), out.data()) != 1) {
    wipe(out);
    return fail(opensslError("PBKDF2"));
  }
  return out;
}

Result<Bytes> hkdfSha256(ByteView secret, ByteView salt, ByteView info, std::size_t length) {
  if (length == 0) return fail("HKDF: the output length must be positive");
  // HKDF numbers its output blocks with one byte starting at 1, so 255 blocks of 32 bytes are the
  // ceiling: 8160 bytes pass, 8161 are refused.
  if (length > kHkdfSha256MaxLength) {
    return fail("HKDF: the output length is above " + std::to_string(kHkdfSha256MaxLength) + " bytes");
  }

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) opensslFatal("HKDF fetch");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so the fetched handle can be released at
  // once.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) opensslFatal("EVP_KDF_CTX_new");

  char digest[] = OSSL_DIGEST_NAME_SHA2_256;
  // Room for digest, key, salt, info and the end marker. An empty salt is left out, which puts the
  // end marker in params[3] instead of params[4]. The entries only point at the caller's bytes and
  // at digest, so these must stay alive until the derive call returns.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(dataOrEmpty(secret)),
                                           secret.size());
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()),
                                             salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(dataOrEmpty(info)),
                                           info.size());
  *p = OSSL_PARAM_construct_end();

  Bytes out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before the result is looked at, so success and failure both release it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    wipe(out);
    return fail(opensslError("HKDF"));
  }
  return out;
}

}  // namespace mervik
