#pragma once
// Which Steam game runs on this computer: the running app id in the Steam client's registry
// values, checked against the client's live process, named by the app's manifest in the Steam
// folder or one of its libraries. Only reads; every failure means "no game".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/steam_client.hpp"

namespace mervik {

// The Steam client's registry values that detection uses (Registry/HKCU/Software/Valve/Steam).
struct SteamRegistryValues {
  std::optional<std::uint32_t> runningAppId;  // "RunningAppID"
  std::optional<std::uint32_t> clientPid;     // "ActiveProcess"/"pid"
  std::optional<std::string> steamPath;       // "SteamPath"
};

// The values in the key/value document at `path`; a value that is missing, a block, or not a
// decimal number of 32 bits (for the numbers) is absent, and so is everything when the
// document cannot be read.
SteamRegistryValues readSteamRegistry(const std::filesystem::path& path);

// The name of app `appId` from "appmanifest_<id>.acf" in the "steamapps" folder of `library`:
// the last "name" and "appid" of its first 64 pairs count, and only when that "appid" is
// `appId`; control characters removed, white space trimmed, at most 200 characters. "" when
// there is none.
std::string manifestGameName(const std::filesystem::path& library, std::uint32_t appId);

// The name of app `appId` from the manifests of the Steam folder `steamFolder` (which must be
// an absolute path) and then of the libraries listed in its "steamapps" and "config"
// "libraryfolders.vdf", each folder read once; "" when none names it.
std::string findSteamGameName(const std::string& steamFolder, std::uint32_t appId);

// The game running now: "" unless the running app id is non-zero, the client's process is
// alive, a manifest names the app and the running id is still the same afterwards.
std::string detectLocalSteamGame(const SteamClientHost& host);

}  // namespace mervik
