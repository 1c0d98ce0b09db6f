#pragma once
// The desktop the window tests run on: a private Xvfb server (its display number chosen by the
// server itself, so parallel test processes never collide) and a PulseAudio daemon with a null
// sink and a null source (a microphone for the web view) in a runtime folder of its own. Both
// start on first use and end with the process.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace mervik::test {

struct DesktopSession {
  bool xvfbInstalled = false;
  // Set when something could not start; the tests then fail with it.
  std::string error;
  std::string display;        // ":<n>"
  std::string pulseServer;    // "unix:<socket>"
  std::filesystem::path root;  // a private folder for this process's desktop
};

// Starts the desktop on the first call and points DISPLAY and PULSE_SERVER of this process at
// it (the web view's helper processes inherit both).
const DesktopSession& desktopSession();

// The folder for artefacts the tests keep (screenshots), created on demand.
std::filesystem::path artifactFolder();

}  // namespace mervik::test

// Skips when the machine has no Xvfb at all; fails when the desktop did not start.
#define MERVIK_REQUIRE_DESKTOP()                                                           \
  do {                                                                                     \
    const auto& desktop_ = ::mervik::test::desktopSession();                               \
    if (!desktop_.xvfbInstalled) GTEST_SKIP() << "Xvfb is not installed on this machine"; \
    ASSERT_TRUE(desktop_.error.empty()) << desktop_.error;                                 \
  } while (false)
