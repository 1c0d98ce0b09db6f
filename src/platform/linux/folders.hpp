#pragma once
// The XDG base-directory folders of the current user.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/folders.hpp"
#include "util/result.hpp"

namespace mervik {

// Folders from `env`: XDG_CONFIG_HOME (else ~/.config), XDG_CACHE_HOME (else ~/.cache),
// XDG_DATA_HOME (else ~/.local/share), XDG_RUNTIME_DIR (used only when it is a folder owned by
// this user with no group or other access); relative values are ignored as the XDG rules ask.
// Home is HOME when absolute, else the password database entry. Fails when no home can be
// found or the executable path cannot be read. Nothing is created on disk.
[[nodiscard]] Result<std::unique_ptr<Folders>> linuxFolders(EnvLookup env = processEnvironment());

// One XDG base folder: `variable` when it is set and absolute, else `home` / `underHome`; nullopt
// when neither is known. The value is taken as given (linuxFolders normalises what it keeps).
[[nodiscard]] std::optional<std::filesystem::path> xdgFolder(const EnvLookup& env, const std::string& variable,
                                                             const std::optional<std::filesystem::path>& home,
                                                             const std::filesystem::path& underHome);

// The configuration folder ($XDG_CONFIG_HOME, else $HOME/.config) and the cache folder
// ($XDG_CACHE_HOME, else $HOME/.cache) from `env` alone: HOME counts only when absolute, and
// without it and the XDG value there is none.
[[nodiscard]] std::optional<std::filesystem::path> userConfigFolder(const EnvLookup& env);
[[nodiscard]] std::optional<std::filesystem::path> userCacheFolder(const EnvLookup& env);

}  // namespace mervik
