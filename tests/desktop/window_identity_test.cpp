/*
 * Checks how a window's names are put together from plain values. windowClassPrefix turns an
 * origin into a prefix, and windowIdentity joins such a prefix with a process id into an instance
 * and a class name.
 */
#include "shell/gtk/window_identity.hpp"

#include <gtest/gtest.h>

namespace mervik::shell {
namespace {

TEST(WindowIdentity, ThePrefixCarriesTheFirstEightBytesOfTheOriginsDigest) {
  struct Case {
    const char* origin;
    const char* prefix;
  };
  // Eight bytes of the digest make sixteen lower-case hex digits, closed by a dash.
  const Case cases[] = {
      // SHA-256 of the empty text (an invalid origin hashes it).
      {"", "MervikWindow-e3b0c44298fc1c14-"},
      {"abc", "MervikWindow-ba7816bf8f01cfea-"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowClassPrefix(c.origin), c.prefix) << c.origin;
}

TEST(WindowIdentity, OnlyTheFirstWindowProcessKeepsTheSharedClass) {
  struct Case {
    long pid;
    bool first;
    const char* instance;
    const char* className;
  };
  // The instance carries the pid in both cases; the class name takes it only when the process is
  // not the first.
  const Case cases[] = {
      {4242, true, "MervikWindow-e3b0c44298fc1c14-4242", "Mervik"},
      {4243, false, "MervikWindow-e3b0c44298fc1c14-4243", "Mervik.Window.4243"},
  };
  for (const auto& c : cases) {
    auto got = windowIdentity("MervikWindow-e3b0c44298fc1c14-", c.pid, c.first);
    EXPECT_EQ(got.instance, c.instance) << c.pid;
    EXPECT_EQ(got.className, c.className) << c.pid;
  }
}

}  // namespace
}  // namespace mervik::shell
