#pragma once
// Where the client keeps its own per-user files (attachment copies, PIN attempt counters).

#include <filesystem>
#include <string>

#include "util/environment.hpp"
#include "util/result.hpp"

namespace mervik {

// `dataDir`/Mervik when the host gave a data folder, else the user's configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config)/Mervik. Fails only when no folder can be found.
// Creates nothing.
[[nodiscard]] Result<std::filesystem::path> clientDataFolder(const std::string& dataDir, const EnvLookup& env);

}  // namespace mervik
