/*
 * Checks the form of a PIN and derives the proof that is sent in its place.
 */
#include "core/account/pin_proof.hpp"

#include <algorithm>

#include "util/base64.hpp"
#include "util/crypto/kdf.hpp"
#include "util/crypto/secure_memory.hpp"

namespace mervik {

bool validPIN(std::string_view pin) {
  return pin.size() >= 6 && pin.size() <= 12 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> pinProof(std::string_view token, std::string_view pin, std::uint32_t iterations) {
  // The token is part of the salt, so the same PIN gives a different proof once the account's
  // token has been replaced.
  Bytes salt = toBytes(kPinProofLabel);
  salt.insert(salt.end(), token.begin(), token.end());
  auto derived = pbkdf2Sha256(asBytes(pin), salt, iterations, 32);
  if (!derived) return fail(derived.error());
  std::string proof = base64Encode(*derived, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  // The raw key is wiped only after the encoding has read it; the returned text carries the same
  // 32 bytes.
  wipe(*derived);
  return proof;
}

}  // namespace mervik
