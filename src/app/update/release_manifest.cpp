/*
 * Turns release descriptions from JSON into ReleaseManifest values and checks them in separate
 * steps. Parsing only settles the JSON types, verify then checks the ranges and the signature, and
 * matches compares a file on disk with the size and digest. A parsed manifest therefore proves
 * nothing until verify has passed, and matches does not look at the signature at all.
 */
#include "app/update/release_manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/json/object.hpp>

#include "app/update/update_version.hpp"
#include "util/base64.hpp"
#include "util/crypto/ed25519.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

const Error errInvalidManifest("invalid update manifest");
const Error errInvalidSizeOrChecksum("invalid update size or checksum");
const Error errInvalidSignature("invalid update signature");

namespace json = boost::json;

json::value ReleaseManifest::toJson() const {
  return json::object{{"version", Version}, {"size", Size}, {"sha256", SHA256}, {"signature", Signature}};
}

Result<ReleaseManifest> ReleaseManifest::fromJson(const json::value& value) {
  // The empty manifest stands for "no release", so a null member in the state file is not an
  // error.
  if (value.is_null()) return ReleaseManifest{};
  const auto* object = value.if_object();
  if (!object) return fail(errInvalidManifest);
  ReleaseManifest m;
  // Returns false only for a value of the wrong type; an absent or null key leaves the field empty
  // for verify to refuse.
  auto text = [&](std::string_view key, std::string& out) {
    const auto* member = findMemberFold(*object, key);
    if (!member || member->is_null()) return true;
    if (!member->is_string()) return false;
    out = std::string(member->as_string());
    return true;
  };
  if (!text("version", m.Version) || !text("sha256", m.SHA256) || !text("signature", m.Signature)) {
    return fail(errInvalidManifest);
  }
  if (const auto* size = findMemberFold(*object, "size"); size && !size->is_null()) {
    // An integer only: a fraction or a number beyond int64 does not decode.
    if (size->is_int64()) {
      // Zero and negative sizes pass here and are refused by verify.
      m.Size = size->as_int64();
    } else if (size->is_uint64() && size->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      m.Size = static_cast<std::int64_t>(size->as_uint64());
    } else {
      return fail(errInvalidManifest);
    }
  }
  return m;
}

// The platform comes from the caller, not from the manifest, so a manifest signed for another
// platform fails verification here. The signature covers these exact bytes, including the last
// line end.
std::string ReleaseManifest::signedPayload(std::string_view platform) const {
  std::string out = "mervik-update-v1\n";
  out += platform;
  out += '\n';
  out += Version;
  out += '\n';
  out += std::to_string(Size);
  out += '\n';
  out += SHA256;
  out += '\n';
  return out;
}

Result<void> ReleaseManifest::verify(ByteView key, std::string_view platform) const {
  if (auto parsed = versionNumber(Version); !parsed) return fail(parsed.error());
  auto digest = hexDecode(SHA256);
  // 64 hex digits decode to the 32 bytes wanted here, and Size must lie between 1 and 100,663,296
  // bytes (96 MiB).
  if (!digest || digest->size() != kSha256Size || Size <= 0 || Size > kMaxReleaseSize) {
    return fail(errInvalidSizeOrChecksum);
  }
  auto signature = base64Decode(Signature);
  if (!signature || !ed25519Verify(key, asBytes(signedPayload(platform)), *signature)) {
    return fail(errInvalidSignature);
  }
  return {};
}

bool ReleaseManifest::matches(const std::filesystem::path& path) const {
  // An empty manifest matches no file, and the casts to unsigned below need a positive Size.
  if (Size <= 0) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size != static_cast<std::uintmax_t>(Size)) return false;
  // At most Size + 1 bytes: a file that grows meanwhile is caught, not hashed without end.
  Sha256 hash;
  Bytes buffer(64 * 1024);
  std::uint64_t total = 0;
  const std::uint64_t limit = static_cast<std::uint64_t>(Size) + 1;
  while (total < limit) {
    // For a Size of 100,000 the limit is 100,001: full reads take 65,536 and 34,464 bytes, then
    // one more byte is asked for and the end of the file stops the loop. If that byte exists,
    // total ends at 100,001 and the file is refused.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    hash.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  return total == static_cast<std::uint64_t>(Size) && hexEncode(hash.finish()) == SHA256;
}

Result<ReleaseManifest> parseManifest(std::string_view body) {
  // The length is checked before parsing, so an oversized answer costs no parser work. A body of
  // just null succeeds with an empty manifest, which verify refuses.
  if (body.size() > kMaxManifestBytes) return fail(errInvalidManifest);
  auto parsed = parseJson(body);
  if (!parsed) return fail(errInvalidManifest);
  return ReleaseManifest::fromJson(*parsed);
}

}  // namespace mervik
