#pragma once
// The devserver's release-signing key: a TEST key, public in this source tree, that signs only
// the devserver's releases. A local build of the client trusts its public half by default
// (MERVIK_UPDATE_KEY); a release build must be configured with the real key instead.

#include <array>
#include <cstdint>

namespace mervik::devserver {

// SHA-256 of "mervik devserver release test key", used as the Ed25519 seed.
inline constexpr std::array<std::uint8_t, 32> kReleaseTestKeySeed = {
    0xab, 0xbb, 0x9b, 0x77, 0xdd, 0xff, 0x15, 0xb7, 0xbc, 0x25, 0xca, 0xce, 0x8a, 0xa0, 0x83, 0x25,
    0x61, 0xa0, 0x7a, 0xe4, 0x33, 0x89, 0xe2, 0x07, 0xfc, 0xd5, 0x9f, 0x28, 0x99, 0x3b, 0x05, 0xb8};

// Standard Base64 of the public key of that seed.
inline constexpr const char* kReleaseTestPublicKey = "kAlUzP0xg+j3j5WuNElM47qmfv+ImvGLhDGr5SrSIeE=";

}  // namespace mervik::devserver
