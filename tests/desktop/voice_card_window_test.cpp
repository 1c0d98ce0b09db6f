// Air in a channel in the WebKitGTK window, which has no WebRTC: the voice card goes on air over
// the backend's direct transport and says so, and its mute and leave buttons reach the service.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "desktop/page_window.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

::testing::AssertionResult clickOn(test::PageWindow& window, const std::string& selector) {
  auto at = window.centreOf(selector);
  if (!at) return ::testing::AssertionFailure() << "nothing matches " << selector << ": " << window.describe();
  if (!window.click(at->first, at->second)) return ::testing::AssertionFailure() << "xdotool failed on " << selector;
  return ::testing::AssertionSuccess();
}

// The "voice" commands the account's client sent, oldest first, waiting (bounded) for `count`.
std::vector<json::object> voiceCommands(test::PageWindow& window, const std::string& email, std::size_t count) {
  std::vector<json::object> found;
  for (int i = 0; i < 200; ++i) {
    found.clear();
    auto all = window.service().get("/control/commands?account=" + email).object();
    if (all.contains("commands") && all.at("commands").is_array()) {
      for (const auto& c : all.at("commands").as_array()) {
        if (c.is_object() && test::str(c.as_object(), "type") == "voice") found.push_back(c.as_object());
      }
    }
    if (found.size() >= count) break;
    std::this_thread::sleep_for(50ms);  // polling the other side with a bound, not a synchronisation
  }
  return found;
}

bool flag(const json::object& o, std::string_view key) { return o.contains(key) && o.at(key).is_bool() && o.at(key).as_bool(); }

TEST(VoiceCardWindow, OnAirOverTheDirectTransportWithMuteAndLeave) {
  MERVIK_REQUIRE_DESKTOP();
  test::PageWindow window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  const auto me = window.createAccount("voice-window@mervik.local", "Анна");
  auto made = window.service().post(
      "/control/commands",
      json::object{{"account", me.email},
                   {"command", json::object{{"type", "create"}, {"name", "Эфирный"}, {"targets", json::array{}}, {"browse", false}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  bool microphone = false;
  window.run([&] {
    ASSERT_TRUE(window.signInByEmail(me));
    const std::string channel =
        "[...document.querySelectorAll('#rooms li.channel .channel-name')].find((e) => e.textContent === 'Эфирный')";
    ASSERT_TRUE(window.waitFor(channel));
    ASSERT_TRUE(window.eval(channel + ".click(); return 1;").ok);
    ASSERT_TRUE(window.waitFor("document.querySelector('#voice-action')?.textContent === 'Войти в эфир'")) << window.describe();
    EXPECT_EQ(window.eval("return typeof RTCPeerConnection;").value, "undefined") << "this WebKit has WebRTC after all";
    ASSERT_TRUE(clickOn(window, "#voice-action"));
    ASSERT_TRUE(window.waitFor("document.querySelector('#voice-card[data-on-air]')", 20s)) << window.describe();
    EXPECT_TRUE(window.waitFor("document.querySelector('#voice-transport')?.textContent === 'Mervik P2P'", 20s))
        << window.eval("return document.querySelector('#voice-transport')?.textContent;").value;

    // Mute: the test desktop has a capture source, so the button turns the microphone off.
    ASSERT_TRUE(window.waitFor("document.querySelector('#voice-mute')", 20s));
    microphone = window.waitFor("!document.querySelector('#voice-mute').disabled", 30s);
    EXPECT_TRUE(microphone) << "no microphone in the window: "
                            << window.eval("return document.querySelector('#voice-mute').title;").value;
    if (microphone) {
      ASSERT_TRUE(clickOn(window, "#voice-mute"));
      EXPECT_TRUE(window.waitFor("document.querySelector('#voice-card .voice-title')?.textContent === 'Микрофон выключен'", 30s))
          << window.describe();
      EXPECT_TRUE(window.waitFor("document.querySelector('#voice-mute').getAttribute('aria-pressed') === 'true'", 20s));
    }
    ASSERT_TRUE(clickOn(window, "#voice-action"));
    EXPECT_TRUE(window.waitFor("document.querySelector('#voice-action')?.textContent === 'Войти в эфир'", 30s))
        << window.describe();
    EXPECT_TRUE(window.waitFor("!document.querySelector('#voice-card[data-on-air]')", 20s));
  });
  // The service heard the join, the mute (where there was a microphone) and the leave.
  const auto commands = voiceCommands(window, me.email, microphone ? 3 : 2);
  ASSERT_GE(commands.size(), microphone ? 3u : 2u);
  EXPECT_TRUE(flag(commands.front(), "enabled"));
  if (microphone) {
    EXPECT_TRUE(flag(commands[1], "manualMute"));
  }
  EXPECT_FALSE(flag(commands.back(), "enabled"));
}

}  // namespace
}  // namespace mervik
