#pragma once
// The state file shared by every process of one executable: the staged release, the release
// last written over the executable and the version a restart was asked for.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "app/update/release_manifest.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

inline constexpr std::size_t kMaxReleaseStateBytes = 4096;

extern const Error errInvalidReleaseState;  // "invalid shared update state"

struct ReleaseState {
  ReleaseManifest Ready;
  ReleaseManifest Installed;
  std::string Restart;

  bool operator==(const ReleaseState&) const = default;
};

// A missing file is the empty state; a file of more than 4,096 bytes or one that does not decode
// fails with errInvalidReleaseState; other read failures are returned as they are.
[[nodiscard]] Result<ReleaseState> readReleaseState(const std::filesystem::path& file);
// The state file's text (at most 4,096 bytes of JSON), else errInvalidReleaseState.
[[nodiscard]] Result<ReleaseState> parseReleaseState(std::string_view text);
[[nodiscard]] Result<void> writeReleaseState(const std::filesystem::path& file, const ReleaseState& state);

// Writes `data` to ".mervik-update-<random digits>" in the target's folder with `mode`, flushes
// it, renames it over `target` and flushes the folder. The temporary is removed on any failure,
// so the target either keeps its old contents or holds all of the new ones.
[[nodiscard]] Result<void> writeUpdateFile(const std::filesystem::path& target, ByteView data, mode_t mode);

// fsync of a folder, so that a rename in it survives a crash.
[[nodiscard]] Result<void> syncUpdateFolder(const std::filesystem::path& folder);

// ".mervik-update-" or another prefix followed by 18 random decimal digits.
std::string randomUpdateName(std::string_view prefix);

}  // namespace mervik
