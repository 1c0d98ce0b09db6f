#pragma once
// Releases for the update tests: program bytes, manifests signed with the devserver's test key,
// and updaters on a private folder that stands for the executable's.

#include <filesystem>
#include <string>

#include "app/update/release_manifest.hpp"
#include "devserver/release/release_test_key.hpp"
#include "util/base64.hpp"
#include "util/crypto/ed25519.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace mervik::test {

inline Bytes releaseTestKey() { return *base64Decode(devserver::kReleaseTestPublicKey); }

// `size` bytes that differ for each seed.
inline Bytes programBytes(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// The manifest of `program`, signed for `platform`; `digest` replaces the SHA-256 text.
inline ReleaseManifest signedManifest(const std::string& version, const Bytes& program, const std::string& platform,
                                      std::string digest = "") {
  ReleaseManifest m;
  m.Version = version;
  m.Size = static_cast<std::int64_t>(program.size());
  m.SHA256 = digest.empty() ? hexEncode(sha256(program)) : std::move(digest);
  auto signature = ed25519Sign(devserver::kReleaseTestKeySeed, asBytes(m.signedPayload(platform)));
  m.Signature = base64Encode(*signature);
  return m;
}

inline std::string manifestJson(const ReleaseManifest& m) { return serializeJson(m.toJson()); }

}  // namespace mervik::test
