#pragma once
// Ed25519 signatures (RFC 8032, pure variant, no context).

#include <cstddef>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// True when `signature` (64 bytes) is a valid signature of `message` under `publicKey`
// (32 bytes). Wrong sizes, malformed keys and non-canonical signatures give false. Thread-safe.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// The 64-byte signature of `message` by the private key `seed` (32 bytes; any 32 random bytes
// make a key). Fails when the seed has another size.
[[nodiscard]] Result<Bytes> ed25519Sign(ByteView seed, ByteView message);

// The 32-byte public key of the private key `seed`. Fails when the seed is not 32 bytes.
[[nodiscard]] Result<Bytes> ed25519PublicKey(ByteView seed);

}  // namespace mervik
