#pragma once
// The devserver's command line.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace mervik::devserver {

#ifdef MERVIK_DEV_SPEECH_ENCODER
inline constexpr const char* kBuiltSpeechEncoder = MERVIK_DEV_SPEECH_ENCODER;
#else
inline constexpr const char* kBuiltSpeechEncoder = "";
#endif

struct DevServerOptions {
  std::uint16_t port = 0;  // 0: the system chooses (the chosen port is printed)
  bool testApi = false;    // --test: the control API under "/control/"
  bool demo = false;       // --demo: a demo account with friends, a channel and history
  std::filesystem::path dataDir;    // --data: keep everything in DIR/devserver.sqlite3 (and DIR/files)
  std::filesystem::path configDir;  // --write-config: write DIR/mervik-client.json
  // --port-file: listen on the port saved in FILE when it is free (else on a new one) and save
  // the port used there, so the website origin stays the same from one run to the next.
  std::filesystem::path portFile;
  std::filesystem::path mailFile;   // --mail-file: append every mail's code line to FILE
  std::string connectionKey;        // --connection-key: chat clients must send it as their bearer
  // --release FILE --release-version X.Y.Z: the desktop executable served as the newest release
  std::filesystem::path releaseFile;
  std::string releaseVersion;
  // --speech-encoder: the encoder the website offers; by default the stand-in this build made.
  std::filesystem::path speechEncoder = kBuiltSpeechEncoder;
  bool help = false;
};

// Parses the arguments after the program name. Unknown options, missing values and ports out of
// range fail with a message for the user.
[[nodiscard]] Result<DevServerOptions> parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string usage();

}  // namespace mervik::devserver
