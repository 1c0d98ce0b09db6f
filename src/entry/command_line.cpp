/*
 * Sorts the arguments into start options in two steps: a leading host switch is taken off, then
 * the rest is matched by count and position.
 */
#include "entry/command_line.hpp"

namespace mervik {

namespace {

StartOptions parseModes(const std::vector<std::string>& args) {
  StartOptions out;
  const auto n = args.size();
  if (n == 1 && args[0] == "--cleanup-update-backup") {
    out.mode = StartMode::CleanupUpdate;
  } else if (n == 2 && args[0] == "--account-window" && !args[1].empty()) {
    out.mode = StartMode::AccountWindow;
    out.accountId = args[1];
    out.secondary = true;
  } else if (n >= 3 && args[0] == "--restart-update-window") {
    out.mode = StartMode::RestartUpdate;
    out.accountId = args[2];
    out.secondary = args[1] == "secondary";
    out.restart = true;
    // Needs exactly four arguments; with a fifth the restart still applies, but not hidden.
    out.hidden = n == 4 && args[3] == "--autostart-in-tray";
  } else if (n == 1 && args[0] == "--autostart-in-tray") {
    out.hidden = true;
  }
  return out;
}

}  // namespace

StartOptions parseCommandLine(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "--browser" || args[0] == "--serve-only")) {
    // {"--browser", "--account-window", "7"} leaves two arguments, so the account window matches.
    // The host is set afterwards because parseModes returns the default one.
    StartOptions out = parseModes(std::vector<std::string>(args.begin() + 1, args.end()));
    out.host = args[0] == "--browser" ? ShellHost::Browser : ShellHost::ServeOnly;
    return out;
  }
  return parseModes(args);
}

}  // namespace mervik
