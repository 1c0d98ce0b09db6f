#pragma once
// The local PIN of hosts of the device kind "mobile": a salted PBKDF2 hash kept in the saved
// account record (its LocalPIN member), with its own wrong-attempt counters.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string_view>

#include "core/account/pin_proof.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

inline constexpr std::size_t kMobilePINSaltSize = 16;
inline constexpr std::size_t kMobilePINHashSize = 32;

struct MobilePIN {
  Bytes Salt;                   // "Salt": 16 random bytes, standard Base64
  Bytes Hash;                   // "Hash": PBKDF2-HMAC-SHA-256 of the PIN, 32 bytes, standard Base64
  std::int64_t Failures = 0;    // "Failures", left out when 0
  std::int64_t RetryAfter = 0;  // "RetryAfter": Unix seconds, left out when 0

  boost::json::value toJson() const;
  // Fails with "Некорректная запись PIN-кода" when the value is not a well-formed local PIN.
  [[nodiscard]] static Result<MobilePIN> fromJson(const boost::json::value& value);
};

// A record for `pin` with a fresh salt from the cryptographic random source.
[[nodiscard]] Result<MobilePIN> newMobilePIN(std::string_view pin, std::uint32_t iterations = kPinProofIterations);

// Whether `pin` hashes to the record's hash; every byte is compared whatever the earlier ones gave.
[[nodiscard]] Result<bool> mobilePINMatches(const MobilePIN& record, std::string_view pin,
                                            std::uint32_t iterations = kPinProofIterations);

}  // namespace mervik
