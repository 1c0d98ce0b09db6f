#pragma once
// The updater's build settings: the release version, the update-signing public key, the
// platform line of the signed payload and the executable's download path on the website.

#include <string_view>

namespace mervik {

// The release version, X.Y.Z (build_version/build_version.cpp).
std::string_view buildVersion();
// Standard Base64 of the 32-byte Ed25519 public key releases are signed with.
std::string_view updateSigningKey();
// The second line of the signed payload, e.g. "linux-amd64".
std::string_view updatePlatform();
// The executable's path on the website, e.g. "/downloads/mervik-linux-amd64".
std::string_view updateDownloadPath();

}  // namespace mervik
