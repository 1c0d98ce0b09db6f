#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226 HOTP): HMAC-SHA-1, 30-second steps,
// six digits, the form authenticator apps expect; secrets travel in RFC 4648 Base32.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace mervik::devserver {

inline constexpr std::int64_t kTotpStepSeconds = 30;

// Base32 without padding, upper case.
std::string base32Encode(ByteView data);
// Accepts upper or lower case, ignores spaces and trailing "="; nullopt for other characters.
std::optional<Bytes> base32Decode(std::string_view text);

// The HOTP value of `counter` under `key` as `digits` decimal digits (leading zeros kept).
std::string hotp(ByteView key, std::uint64_t counter, int digits = 6);
// The TOTP code of the step that holds `unixSeconds`.
std::string totpAt(ByteView key, std::int64_t unixSeconds);

// The step (unixSeconds / 30) whose code equals `code`, looking one step back and one ahead for
// clock drift; nullopt when none matches.
std::optional<std::int64_t> totpMatch(ByteView key, std::string_view code, std::int64_t unixSeconds);

// The otpauth:// address that authenticator apps import (usually from a QR code).
std::string otpauthUri(std::string_view issuer, std::string_view account, std::string_view base32Secret);

}  // namespace mervik::devserver
