/*
 * Plays the core's part by calling a Platform directly, and checks that FakeHost answers with what
 * the test set and records what was called, including events emitted from a second thread.
 */
#include "support/fake_host.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mervik::test {
namespace {

TEST(FakeHost, RecordsWhatTheCoreDoes) {
  FakeHost host;
  Platform p = host.platform();
  host.setConfig(Config{"ws://127.0.0.1:1/ws", "k", ""});
  ASSERT_TRUE(p.LoadConfig().has_value());
  EXPECT_EQ(p.LoadConfig()->URL, "ws://127.0.0.1:1/ws");
  host.setConfigError("Повреждён файл подключения");
  ASSERT_FALSE(p.LoadConfig().has_value());
  EXPECT_EQ(p.LoadConfig().error().text(), "Повреждён файл подключения");

  EXPECT_FALSE(p.IdleTime().has_value());
  host.setIdle(std::chrono::milliseconds(5));
  EXPECT_EQ(p.IdleTime(), std::chrono::milliseconds(5));

  p.Ring(true);
  p.Ring(false);
  EXPECT_EQ(host.rings(), (std::vector<bool>{true, false}));

  std::thread emitter([&] {
    p.Emit("a", R"({"type":"x"})");
    p.Emit("b", R"({"type":"y"})");
  });
  auto events = host.waitForEvents(2, std::chrono::seconds(5));
  // Joined before the ASSERT below, which leaves the test on failure: destroying a thread that is
  // still joinable would end the process.
  emitter.join();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session, "a");
  EXPECT_EQ(events[1].event, R"({"type":"y"})");
}

}  // namespace
}  // namespace mervik::test
