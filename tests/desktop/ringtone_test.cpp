// The call ringtone against the test desktop's sound server (a null sink): while ringing the
// server plays it, round after round; stopping ends the playback at once, and it starts again.

#include "shell/gtk/ringtone.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "desktop/desktop_session.hpp"
#include "platform/call_ringer.hpp"
#include "platform/linux/child_process.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPactl = "/usr/bin/pactl";

// The indexes of the streams the sound server plays now ("pactl list short sink-inputs").
std::optional<std::set<std::string>> playingStreams() {
  auto launcher = linuxProcessLauncher();
  auto child = launcher->start(ChildCommand{kPactl, {"list", "short", "sink-inputs"}, {}});
  if (!child) return std::nullopt;
  std::set<std::string> streams;
  while (true) {
    auto line = (*child)->readLine(Context::background(), 10s);
    if (!line) break;
    streams.insert(line->substr(0, line->find('\t')));
  }
  auto status = (*child)->wait(Context::background().withTimeout(10s));
  if (!status || !status->success()) return std::nullopt;
  return streams;
}

// Asks the sound server until `done` holds for what it plays, at most `timeout`.
bool waitForStreams(const std::function<bool(const std::set<std::string>&)>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto streams = playingStreams();
    if (streams && done(*streams)) return true;
  }
  return false;
}

TEST(Ringtone, PlaysRoundAfterRoundUntilStoppedAndStartsAgain) {
  MERVIK_REQUIRE_DESKTOP();
  if (::access(kPactl, X_OK) != 0) GTEST_SKIP() << "pactl is not installed";
  auto sound = shell::callRingtone();
  if (!sound) GTEST_SKIP() << "this build has no libcanberra";
  CallRinger ringer(std::move(sound));
  ASSERT_TRUE(waitForStreams([](const auto& s) { return s.empty(); }, 10s)) << "the sound server plays already";

  ringer.set(true);
  ASSERT_TRUE(ringer.ringing()) << "the ringtone did not start";
  // Each round is a new stream: seeing two means the sound came round again.
  std::set<std::string> seen;
  EXPECT_TRUE(waitForStreams(
      [&](const auto& s) {
        seen.insert(s.begin(), s.end());
        return seen.size() >= 2;
      },
      30s))
      << "the ringtone did not play a second round";

  ringer.set(false);
  EXPECT_FALSE(ringer.ringing());
  EXPECT_TRUE(waitForStreams([](const auto& s) { return s.empty(); }, 10s)) << "the ringtone went on after stopping";

  ringer.set(true);
  EXPECT_TRUE(ringer.ringing()) << "the ringtone did not start again";
  EXPECT_TRUE(waitForStreams([](const auto& s) { return !s.empty(); }, 10s)) << "nothing plays after the restart";
}

}  // namespace
}  // namespace mervik
