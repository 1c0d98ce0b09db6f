#pragma once
// Key derivation: PBKDF2-HMAC-SHA-256 (RFC 8018) for passwords, HKDF-SHA-256 (RFC 5869) for
// secrets that are already random (shared secrets, master keys).

#include <cstddef>
#include <cstdint>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

// The largest HKDF-SHA-256 output: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxLength = 255 * 32;

// `length` bytes derived from `password` and `salt` with `iterations` rounds. Fails when
// iterations or length is zero or too large for OpenSSL (above INT_MAX). The result is key
// material: keep it in SecretBytes or wipe it.
[[nodiscard]] Result<Bytes> pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                         std::size_t length);

// `length` bytes expanded from `secret` for the purpose named by `info`. An empty `salt` means
// no salt (RFC 5869 then uses 32 zero bytes). Fails when length is zero or above
// kHkdfSha256MaxLength. The result is key material: keep it in SecretBytes or wipe it.
[[nodiscard]] Result<Bytes> hkdfSha256(ByteView secret, ByteView salt, ByteView info, std::size_t length);

}  // namespace mervik
