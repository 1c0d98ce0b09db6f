#pragma once
// The secure random source and the random text forms the system uses.

#include <cstddef>
#include <span>
#include <string>

#include "util/bytes.hpp"

namespace mervik {

// Fills `out` from the operating system's secure generator (OpenSSL RAND_bytes). A failure of
// the generator is unrecoverable and aborts the process rather than hand out weak bytes.
void randomFill(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t n);

// 26 characters, each drawn uniformly from the RFC 4648 base32 alphabet ("A"–"Z", "2"–"7"),
// 130 bits of randomness: the standard random text form of session and probe identifiers.
std::string randomId();
// 32 random bytes as unpadded URL-safe Base64 (43 characters): tokens, states, verifiers.
std::string randomToken();
// A random version-4 UUID in its canonical lower-case form.
std::string randomUuid();

}  // namespace mervik
