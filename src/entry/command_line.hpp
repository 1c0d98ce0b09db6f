#pragma once
// The command line of the executable: which of its start modes applies.

#include <string>
#include <vector>

namespace mervik {

enum class StartMode {
  Normal,         // a primary window
  AccountWindow,  // a secondary window for one account, opened by another window
  RestartUpdate,  // restarted after an update, keeping the window's role and account
  CleanupUpdate,  // remove the backup of a previous update and exit; no window
};

// Which shell shows the page.
enum class ShellHost {
  Window,     // the desktop window
  Browser,    // "--browser": the user's browser, opened at the loopback server
  ServeOnly,  // "--serve-only": the server's address on standard output, nothing opened
};

struct StartOptions {
  StartMode mode = StartMode::Normal;
  std::string accountId;   // AccountWindow and RestartUpdate
  bool secondary = false;  // the window does not decide which account the next start opens
  bool restart = false;
  bool hidden = false;     // start in the notification area
  ShellHost host = ShellHost::Window;
};

// Reads the arguments after the program name. Arguments are compared exactly and their number
// matters; anything unrecognised is a normal start. A first argument "--browser" or
// "--serve-only" chooses the host and the rest is read as above.
StartOptions parseCommandLine(const std::vector<std::string>& args);

}  // namespace mervik
