#pragma once
// The PIN of a protected account as the website sees it: never the PIN itself, only a proof
// derived from the PIN and the account's stored sign-in token.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace mervik {

inline constexpr std::uint32_t kPinProofIterations = 600'000;
// Prefixed to the token in the PBKDF2 salt; shared by every client of the service, never to change.
inline constexpr std::string_view kPinProofLabel = "Mervik PIN v1:";

// True when `pin` has the PIN format: 6 to 12 characters, every one an ASCII digit.
bool validPIN(std::string_view pin);

// The proof of `pin` for the account signed in with `token`: PBKDF2-HMAC-SHA-256 over the PIN
// with the label and the token as salt, 32 bytes as unpadded URL-safe Base64 (43 characters).
// Runs on the calling thread (about a second at the default cost); `iterations` exists for tests.
[[nodiscard]] Result<std::string> pinProof(std::string_view token, std::string_view pin,
                                           std::uint32_t iterations = kPinProofIterations);

}  // namespace mervik
