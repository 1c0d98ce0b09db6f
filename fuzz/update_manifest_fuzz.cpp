// The updater's readers of outside bytes: the server's manifest (with its verification against
// the devserver's test key) and the shared state file. Whatever decodes must survive a round
// trip, and whatever verifies must be a well-formed release.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/update/release_manifest.hpp"
#include "app/update/release_state.hpp"
#include "app/update/update_version.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkVersion(std::string_view text) {
  auto number = mervik::versionNumber(text);
  if (!number) return;
  // A valid version is the canonical text of its number.
  const std::string back = std::to_string(*number >> 32) + "." + std::to_string((*number >> 16) & 0xffff) + "." +
                           std::to_string(*number & 0xffff);
  require(back == text);
}

void checkManifest(const mervik::ReleaseManifest& m) {
  auto again = mervik::ReleaseManifest::fromJson(m.toJson());
  require(again.has_value() && *again == m);
  checkVersion(m.Version);
  // The devserver's test public key.
  static const mervik::Bytes key = *mervik::base64Decode("kAlUzP0xg+j3j5WuNElM47qmfv+ImvGLhDGr5SrSIeE=");
  for (const char* platform : {"linux-amd64", "windows-amd64"}) {
    if (m.verify(key, platform)) {
      require(m.Size > 0 && m.Size <= mervik::kMaxReleaseSize);
      require(mervik::versionNumber(m.Version).has_value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkVersion(text.substr(0, 32));
  if (auto manifest = mervik::parseManifest(text)) {
    require(size <= mervik::kMaxManifestBytes);
    checkManifest(*manifest);
  }
  if (auto state = mervik::parseReleaseState(text)) {
    require(size <= mervik::kMaxReleaseStateBytes);
    checkManifest(state->Ready);
    checkManifest(state->Installed);
    checkVersion(state->Restart);
  }
  return 0;
}
