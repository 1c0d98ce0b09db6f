#pragma once
// Starting with the desktop session: an XDG autostart entry, "autostart/mervik.desktop" in the
// user's configuration folder, whose command runs this executable, hidden in the tray when asked.

#include <boost/json/object.hpp>

#include <filesystem>

#include "util/result.hpp"

namespace mervik {

inline constexpr const char* kAutostartInTray = "--autostart-in-tray";

struct AutostartSettings {
  bool enabled = false;
  bool inTray = false;

  boost::json::object toJson() const { return {{"enabled", enabled}, {"inTray", inTray}}; }
};

// The entry's file under the configuration folder `config`.
std::filesystem::path autostartEntryPath(const std::filesystem::path& config);

// What the entry in `config` says: off when there is none, it has no command, or the session is
// told to skip it ("Hidden", "X-GNOME-Autostart-enabled"); on with any command; in the tray for
// the executable followed by the tray flag alone, or for the five arguments an update restart
// leaves ("--restart-update-window" second, the tray flag fifth).
[[nodiscard]] Result<AutostartSettings> readAutostart(const std::filesystem::path& config);

// Writes (atomically) the entry that starts `executable`, with the tray flag when `inTray`, or
// removes it when not `enabled` (a missing entry is no error).
[[nodiscard]] Result<void> writeAutostart(const std::filesystem::path& config,
                                          const std::filesystem::path& executable, bool enabled, bool inTray);

}  // namespace mervik
