#pragma once
// The devserver's command line.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace mervik::devserver {

struct DevServerOptions {
  std::uint16_t port = 0;  // 0: the system chooses (the chosen port is printed)
  bool testApi = false;    // --test: the control API under "/control/"
  bool demo = false;       // --demo: a demo account with friends, a channel and history
  std::filesystem::path dataDir;    // --data: keep everything in DIR/devserver.sqlite3 (and DIR/files)
  std::filesystem::path configDir;  // --write-config: write DIR/mervik-client.json
  std::string connectionKey;        // --connection-key: chat clients must send it as their bearer
  bool help = false;
};

// Parses the arguments after the program name. Unknown options, missing values and ports out of
// range fail with a message for the user.
[[nodiscard]] Result<DevServerOptions> parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string usage();

}  // namespace mervik::devserver
