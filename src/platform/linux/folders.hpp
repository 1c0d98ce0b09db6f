#pragma once
// The XDG base-directory folders of the current user.

#include <memory>

#include "platform/folders.hpp"
#include "util/result.hpp"

namespace mervik {

// Folders from `env`: XDG_CONFIG_HOME (else ~/.config), XDG_CACHE_HOME (else ~/.cache),
// XDG_DATA_HOME (else ~/.local/share), XDG_RUNTIME_DIR (used only when it is a folder owned by
// this user with no group or other access); relative values are ignored as the XDG rules ask.
// Home is HOME when absolute, else the password database entry. Fails when no home can be
// found or the executable path cannot be read. Nothing is created on disk.
[[nodiscard]] Result<std::unique_ptr<Folders>> linuxFolders(EnvLookup env = processEnvironment());

}  // namespace mervik
