#pragma once
// Where this desktop's Steam client keeps what game detection reads: its registry values (as a
// key/value text document) and its running process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace mervik {

// Thread-safe (read-only after construction); every call reads the system afresh.
class SteamClientHost {
 public:
  virtual ~SteamClientHost() = default;

  // The document holding the client's registry key Registry/HKCU/Software/Valve/Steam.
  virtual std::filesystem::path registryDocument() const = 0;
  // Whether process `pid` exists and runs the Steam client's own executable.
  virtual bool runsSteamClient(std::uint32_t pid) const = 0;
};

// Linux Steam: `home`/.steam/registry.vdf, and the process's executable read from
// `procRoot`/<pid>/exe (tests give a folder of their own instead of /proc).
std::unique_ptr<SteamClientHost> linuxSteamClientHost(std::filesystem::path home,
                                                      std::filesystem::path procRoot = "/proc");

// The executable that process `pid` runs, read from `procRoot`/<pid>/exe; an executable
// replaced on disk while it runs (Steam updates itself) still counts under its old name.
// nullopt when there is no such process or its link cannot be read.
std::optional<std::filesystem::path> processExecutable(const std::filesystem::path& procRoot, std::uint32_t pid);

}  // namespace mervik
