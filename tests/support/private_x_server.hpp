#pragma once
// A private X server (Xvfb) for a test, and xdotool input on it. Each test gets its own display
// number from the server itself, so tests never share a display.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace mervik::test {

class PrivateXServer {
 public:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";
  static constexpr const char* kXdotool = "/usr/bin/xdotool";

  // Starts Xvfb; the failure text when it is not installed or did not start.
  static Result<std::unique_ptr<PrivateXServer>> start();

  const std::string& display() const { return display_; }
  // Runs xdotool with `args` on this display and waits for it (bounded). False when xdotool is
  // not installed; a failed run is reported as a test failure.
  bool xdotool(std::vector<std::string> args);
  // Kills the server (the display's clients then lose their connection).
  void kill();

 private:
  std::unique_ptr<ProcessLauncher> launcher_;
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

}  // namespace mervik::test
