#include <gtest/gtest.h>

#include "entry/command_line.hpp"

namespace mervik {
namespace {

TEST(HostCommandLine, AFirstHostFlagChoosesTheHostAndKeepsTheMode) {
  using H = ShellHost;
  using M = StartMode;
  struct Case {
    std::vector<std::string> args;
    H host;
    M mode;
    const char* account;
  };
  const Case cases[] = {
      {{}, H::Window, M::Normal, ""},
      {{"--browser"}, H::Browser, M::Normal, ""},
      {{"--serve-only"}, H::ServeOnly, M::Normal, ""},
      {{"--serve-only", "--account-window", "acc1"}, H::ServeOnly, M::AccountWindow, "acc1"},
      {{"--browser", "--cleanup-update-backup"}, H::Browser, M::CleanupUpdate, ""},
      {{"--account-window", "acc1"}, H::Window, M::AccountWindow, "acc1"},
      // Only as the first argument; elsewhere the line is unrecognised, a normal start.
      {{"--account-window", "acc1", "--browser"}, H::Window, M::Normal, ""},
      {{"x", "--serve-only"}, H::Window, M::Normal, ""},
      {{"--Browser"}, H::Window, M::Normal, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto got = parseCommandLine(c.args);
    EXPECT_EQ(got.host, c.host) << shown;
    EXPECT_EQ(got.mode, c.mode) << shown;
    EXPECT_EQ(got.accountId, c.account) << shown;
  }
}

}  // namespace
}  // namespace mervik
