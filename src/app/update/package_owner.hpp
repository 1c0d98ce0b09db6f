#pragma once
// Whether the package manager owns a file: an executable installed from a Debian package is
// updated by the package manager, never replaced by the program itself.

#include <filesystem>

#include "util/result.hpp"

namespace mervik {

// Where dpkg keeps one "<package>.list" file per installed package, a path a line.
inline constexpr const char* kDpkgInfoFolder = "/var/lib/dpkg/info";

// True when `file` (a resolved path) is listed by a package in `infoFolder`. A listed path may
// run through a link (/bin into /usr/bin), so listed paths with the same file name are resolved
// before they are compared. A missing folder means no package owns anything; another failure to
// read it is an error.
[[nodiscard]] Result<bool> ownedByPackage(const std::filesystem::path& file, const std::filesystem::path& infoFolder);

}  // namespace mervik
