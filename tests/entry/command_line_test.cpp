#include "entry/command_line.hpp"

#include <gtest/gtest.h>

namespace mervik {
namespace {

TEST(CommandLine, StartModes) {
  using M = StartMode;
  struct Case {
    std::vector<std::string> args;
    M mode;
    const char* account;
    bool secondary;
    bool hidden;
  };
  const Case cases[] = {
      {{}, M::Normal, "", false, false},
      {{"--cleanup-update-backup"}, M::CleanupUpdate, "", false, false},
      {{"--cleanup-update-backup", "x"}, M::Normal, "", false, false},
      {{"--account-window", "acc1"}, M::AccountWindow, "acc1", true, false},
      {{"--account-window", ""}, M::Normal, "", false, false},
      {{"--account-window"}, M::Normal, "", false, false},
      {{"--account-window", "acc1", "extra"}, M::Normal, "", false, false},
      {{"--Account-Window", "acc1"}, M::Normal, "", false, false},
      {{"--restart-update-window", "secondary", "acc2"}, M::RestartUpdate, "acc2", true, false},
      {{"--restart-update-window", "primary", "acc2"}, M::RestartUpdate, "acc2", false, false},
      {{"--restart-update-window", "other", "acc2", "x", "y"}, M::RestartUpdate, "acc2", false, false},
      {{"--restart-update-window", "primary", "acc2", "--autostart-in-tray"}, M::RestartUpdate, "acc2", false, true},
      {{"--restart-update-window", "primary", "acc2", "--autostart-in-tray", "x"}, M::RestartUpdate, "acc2", false,
       false},
      {{"--restart-update-window", "primary"}, M::Normal, "", false, false},
      {{"--autostart-in-tray"}, M::Normal, "", false, true},
      {{"--autostart-in-tray", "x"}, M::Normal, "", false, false},
      {{"x", "--autostart-in-tray"}, M::Normal, "", false, false},
      {{"--autostart-in-tray", "--autostart-in-tray"}, M::Normal, "", false, false},
      {{"--cleanup-update-backup", "--autostart-in-tray"}, M::Normal, "", false, false},
      {{"--account-window", "acc1", "--autostart-in-tray"}, M::Normal, "", false, false},
      {{"--account-window", "--autostart-in-tray"}, M::AccountWindow, "--autostart-in-tray", true, false},
      {{"--restart-update-window", "secondary", "acc2", "--autostart-in-tray"}, M::RestartUpdate, "acc2", true, true},
      {{"--restart-update-window", "Secondary", "acc2"}, M::RestartUpdate, "acc2", false, false},
      {{"--restart-update-window", "secondary", "", "--autostart-in-tray"}, M::RestartUpdate, "", true, true},
      {{"--restart-update-window", "primary", "acc2", "--Autostart-In-Tray"}, M::RestartUpdate, "acc2", false, false},
      {{"--autostart-in-tray", "primary", "acc2", "--autostart-in-tray"}, M::Normal, "", false, false},
      {{"--Cleanup-Update-Backup"}, M::Normal, "", false, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto got = parseCommandLine(c.args);
    EXPECT_EQ(got.mode, c.mode) << shown;
    EXPECT_EQ(got.accountId, c.account) << shown;
    EXPECT_EQ(got.secondary, c.secondary) << shown;
    EXPECT_EQ(got.restart, c.mode == M::RestartUpdate) << shown;
    EXPECT_EQ(got.hidden, c.hidden) << shown;
  }
}

}  // namespace
}  // namespace mervik
