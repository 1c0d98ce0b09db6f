#pragma once
// The signed description of a release: its version, the executable's size and SHA-256, and an
// Ed25519 signature over those three and this build's platform.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

inline constexpr std::int64_t kMaxReleaseSize = 96 * 1024 * 1024;
inline constexpr std::size_t kMaxManifestBytes = 2048;

extern const Error errInvalidManifest;        // "invalid update manifest"
extern const Error errInvalidSizeOrChecksum;  // "invalid update size or checksum"
extern const Error errInvalidSignature;       // "invalid update signature"

struct ReleaseManifest {
  std::string Version;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Signature;

  bool operator==(const ReleaseManifest&) const = default;
  bool empty() const { return *this == ReleaseManifest{}; }

  // {"version", "size", "sha256", "signature"}.
  boost::json::value toJson() const;
  // Keys in any letter case, unknown keys ignored, absent or null keys left empty; a value of
  // another JSON type fails with errInvalidManifest.
  [[nodiscard]] static Result<ReleaseManifest> fromJson(const boost::json::value& value);

  // The version parses, the size and SHA-256 are in range, and the signature is a valid
  // signature by `key` over signedPayload(platform). Each failure has its own error.
  [[nodiscard]] Result<void> verify(ByteView key, std::string_view platform) const;
  // The file at `path` is exactly Size bytes whose lower-case hex SHA-256 equals SHA256.
  bool matches(const std::filesystem::path& path) const;
  // "mervik-update-v1\n<platform>\n<version>\n<size>\n<sha256>\n", the fields as they stand.
  std::string signedPayload(std::string_view platform) const;
};

// A manifest answer body: at most 2,048 bytes of JSON, else errInvalidManifest. Not verified.
[[nodiscard]] Result<ReleaseManifest> parseManifest(std::string_view body);

}  // namespace mervik
