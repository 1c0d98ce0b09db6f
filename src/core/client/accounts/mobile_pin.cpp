/*
 * Builds the salted hash record of a PIN, tests a PIN against it and converts it to and from JSON.
 * Creating and testing share one derivation, and the record does not hold the iteration count, so
 * both must be given the same one. The attempt counters are only carried along; the caller applies
 * and updates them.
 */
#include "core/client/accounts/mobile_pin.hpp"

#include <boost/json/object.hpp>

#include "util/base64.hpp"
#include "util/crypto/kdf.hpp"
#include "util/crypto/secure_memory.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace mervik {

namespace {

const Error errBadMobilePIN("Некорректная запись PIN-кода");

Result<Bytes> hashPIN(std::string_view pin, ByteView salt, std::uint32_t iterations) {
  return pbkdf2Sha256(asBytes(pin), salt, iterations, kMobilePINHashSize);
}

}  // namespace

boost::json::value MobilePIN::toJson() const {
  boost::json::object out;
  out["Salt"] = base64Encode(Salt);
  out["Hash"] = base64Encode(Hash);
  if (Failures != 0) out["Failures"] = Failures;
  if (RetryAfter != 0) out["RetryAfter"] = RetryAfter;
  return out;
}

Result<MobilePIN> MobilePIN::fromJson(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return fail(errBadMobilePIN);
  auto salt = memberString(*object, "Salt");
  auto hash = memberString(*object, "Hash");
  if (!salt || !hash) return fail(errBadMobilePIN);
  MobilePIN out;
  auto saltBytes = base64Decode(*salt);
  auto hashBytes = base64Decode(*hash);
  // Sizes are checked on the decoded bytes, so a salt that is valid Base64 but holds 15 bytes is
  // refused.
  if (!saltBytes || !hashBytes || saltBytes->size() != kMobilePINSaltSize || hashBytes->size() != kMobilePINHashSize) {
    return fail(errBadMobilePIN);
  }
  out.Salt = std::move(*saltBytes);
  out.Hash = std::move(*hashBytes);
  // A missing counter reads as 0, which matches toJson leaving zeros out.
  out.Failures = memberInt64(*object, "Failures").value_or(0);
  out.RetryAfter = memberInt64(*object, "RetryAfter").value_or(0);
  if (out.Failures < 0 || out.RetryAfter < 0) return fail(errBadMobilePIN);
  return out;
}

Result<MobilePIN> newMobilePIN(std::string_view pin, std::uint32_t iterations) {
  MobilePIN out;
  out.Salt = randomBytes(kMobilePINSaltSize);
  auto hash = hashPIN(pin, out.Salt, iterations);
  if (!hash) return fail(hash.error());
  out.Hash = std::move(*hash);
  return out;
}

Result<bool> mobilePINMatches(const MobilePIN& record, std::string_view pin, std::uint32_t iterations) {
  auto hash = hashPIN(pin, record.Salt, iterations);
  if (!hash) return fail(hash.error());
  const bool same = constantTimeEqual(*hash, record.Hash);
  // The derived hash is wiped once compared, on a match and a mismatch alike.
  wipe(*hash);
  return same;
}

}  // namespace mervik
