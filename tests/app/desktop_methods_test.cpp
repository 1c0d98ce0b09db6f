// App's desktop methods: ConfigureDesktop and SetTaskbarAvatar reach the desktop integration
// (the avatar checked first), the core's Ring reaches the ringtone, shutdown closes it, and a
// host without one offers none of these methods.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "app/app.hpp"
#include "support/platform_fakes.hpp"
#include "support/png_fixture.hpp"
#include "util/base64.hpp"

namespace mervik {
namespace {

// Keeps each call in a list of its own, under a mutex. The tests read the lists directly, after
// the calls that fill them have returned.
class RecordingDesktop final : public DesktopIntegration {
 public:
  Result<void> configure(bool notifications, bool minimiseToTray) override {
    std::lock_guard lock(mu);
    // Recorded before the error is returned, so a refused call shows up in the list as well.
    configured.emplace_back(notifications, minimiseToTray);
    if (!configureError.empty()) return fail(configureError);
    return {};
  }
  Result<void> setTaskbarAvatar(std::optional<TaskbarAvatar> avatar) override {
    std::lock_guard lock(mu);
    avatars.push_back(std::move(avatar));
    return {};
  }
  Result<void> notifyActivity(ActivityNotification notice) override {
    std::lock_guard lock(mu);
    notices.push_back(std::move(notice));
    return {};
  }
  Result<void> dismissCallNotifications(std::vector<std::string> callKeys) override {
    std::lock_guard lock(mu);
    dismissed.push_back(std::move(callKeys));
    return {};
  }
  void setRinging(bool on) override {
    std::lock_guard lock(mu);
    rings.push_back(on);
  }
  void close() override {
    std::lock_guard lock(mu);
    ++closed;
  }

  std::mutex mu;
  // Empty means that `configure` succeeds; otherwise this is the text of the error it returns.
  std::string configureError;
  std::vector<std::pair<bool, bool>> configured;
  // An entry without a value is a call that takes the avatar away, which differs from no call at
  // all.
  std::vector<std::optional<TaskbarAvatar>> avatars;
  std::vector<bool> rings;
  std::vector<ActivityNotification> notices;
  std::vector<std::vector<std::string>> dismissed;
  int closed = 0;
};

// Records the events App emits (the popups' answers); they arrive on the calling thread.
class EventShell final : public ShellContext {
 public:
  void emit(std::string_view name, std::string args) override { events.emplace_back(std::string(name), std::move(args)); }
  Result<void> openURL(const std::string&) override { return {}; }
  Result<std::string> openFileDialog(const std::string&) override { return std::string(); }
  Result<std::string> saveFileDialog(const std::string&, const std::string&) override { return std::string(); }
  void quit() override {}

  // Name and arguments in the order they were emitted. The arguments are JSON text, so the test
  // parses them before comparing.
  std::vector<std::pair<std::string, std::string>> events;
};

// The lookup of environment variables finds nothing, whatever the name, so settings of the machine
// cannot reach the App through it. A null `desktop` makes a host without the integration.
AppEnvironment environmentWith(std::shared_ptr<const Folders> folders, std::shared_ptr<DesktopIntegration> desktop) {
  AppEnvironment e;
  e.folders = std::move(folders);
  e.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  e.desktop = std::move(desktop);
  return e;
}

// Calls a method the way the page does, with a JSON array as text. Text that is not an array
// throws, so wrong arguments under test must still sit inside one.
Result<boost::json::value> callWith(const BoundMethods& methods, std::string_view name, std::string_view argsJson) {
  return methods.call(name, boost::json::parse(argsJson).as_array());
}

TEST(AppDesktop, MethodsReachTheIntegrationAndTheAvatarIsCheckedFirst) {
  auto folders = std::make_shared<test::FakeFolders>();
  auto desktop = std::make_shared<RecordingDesktop>();
  App app(environmentWith(folders, desktop));
  BoundMethods methods;
  app.bind(methods);
  EXPECT_TRUE(methods.has("ConfigureDesktop"));
  EXPECT_TRUE(methods.has("SetTaskbarAvatar"));

  ASSERT_TRUE(callWith(methods, "ConfigureDesktop", "[true,false]").has_value());
  desktop->configureError = "no tray";
  auto refused = callWith(methods, "ConfigureDesktop", "[false,true]");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "no tray");
  // Both calls got through with their two flags in order; the second one failed only inside the
  // integration, and its error text reached the caller unchanged.
  EXPECT_EQ(desktop->configured, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
  EXPECT_FALSE(callWith(methods, "ConfigureDesktop", "[\"yes\",false]").has_value());

  auto png = test::makePng({.width = 32, .height = 32, .color = test::PngColor::Rgba});
  ASSERT_TRUE(png.has_value());
  const std::string good = base64Encode(*png);
  // A well-formed picture of 33 by 33 where 32 by 32 is accepted, so the method has to look into
  // the PNG and not just decode the base64.
  auto wrongSize = test::makePng({.width = 33, .height = 33});
  ASSERT_TRUE(wrongSize.has_value());
  auto bad = callWith(methods, "SetTaskbarAvatar", "[\"Анна\",\"" + base64Encode(*wrongSize) + "\"]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), kTaskbarAvatarInvalid);
  ASSERT_TRUE(callWith(methods, "SetTaskbarAvatar", "[\"Анна\",\"" + good + "\"]").has_value());
  ASSERT_TRUE(callWith(methods, "SetTaskbarAvatar", "[\"Анна\",\"\"]").has_value());
  // Three calls were made and two arrived: the 33 by 33 picture was stopped on the way.
  ASSERT_EQ(desktop->avatars.size(), 2u) << "a refused picture reached the window";
  ASSERT_TRUE(desktop->avatars[0].has_value());
  EXPECT_EQ(desktop->avatars[0]->name, "Анна");
  EXPECT_EQ(desktop->avatars[0]->png, *png);
  // An empty picture text arrives as no avatar, even though a name was given with it.
  EXPECT_FALSE(desktop->avatars[1].has_value());
}

TEST(AppDesktop, PopupsGetTheirTextsAndAnswerThePageThroughEvents) {
  auto folders = std::make_shared<test::FakeFolders>();
  auto desktop = std::make_shared<RecordingDesktop>();
  auto shell = std::make_shared<EventShell>();
  App app(environmentWith(folders, desktop));
  BoundMethods methods;
  app.bind(methods);
  app.startup(shell);
  // The keys are JSON arrays held as plain text. The App must hand them back exactly as they came,
  // so they are compared as strings.
  const std::string chat = R"(["a1","c1"])", call = R"(["s","call-1",""])";
  // Serialising the key turns it into a quoted JSON string with its inner quotes escaped. Pasted
  // in directly, it would be a nested array and not the text the method takes.
  ASSERT_TRUE(callWith(methods, "NotifyActivity", R"(["Анна","привет",true,)" + boost::json::serialize(boost::json::value(chat)) + R"(,""])").has_value());
  ASSERT_TRUE(callWith(methods, "NotifyActivity", R"(["Звонок","Борис",false,"",)" + boost::json::serialize(boost::json::value(call)) + "]").has_value());
  EXPECT_FALSE(callWith(methods, "NotifyActivity", R"(["t","b","no","",""])").has_value());
  ASSERT_EQ(desktop->notices.size(), 2u);
  // References into `notices` hold only while the list does not grow, so no further notice may be
  // sent before their last use.
  const auto& message = desktop->notices[0];
  EXPECT_EQ(message.title, "Анна");
  EXPECT_EQ(message.body, "привет");
  EXPECT_EQ(message.chatKey, chat);
  EXPECT_TRUE(message.callKey.empty());
  EXPECT_FALSE(message.respond) << "a message has no call buttons";
  ASSERT_TRUE(message.openChat);
  const auto& ringing = desktop->notices[1];
  EXPECT_EQ(ringing.callKey, call);
  EXPECT_FALSE(ringing.openChat) << "a call popup opens no chat";
  ASSERT_TRUE(ringing.respond);
  // Plays the user's clicks: the chat popup is opened, then the call is accepted and declined.
  // Each click must give one event.
  message.openChat();
  ringing.respond(true);
  ringing.respond(false);
  // The keys travel as texts, unchanged.
  ASSERT_EQ(shell->events.size(), 3u);
  // A chat event carries just its key; a call response carries the key and then the answer as a
  // boolean.
  const std::pair<const char*, boost::json::array> want[] = {{"mervik-notification-chat", {boost::json::string(chat)}},
                                                             {"mervik-call-response", {boost::json::string(call), true}},
                                                             {"mervik-call-response", {boost::json::string(call), false}}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shell->events[i].first, want[i].first) << i;
    EXPECT_EQ(boost::json::parse(shell->events[i].second), boost::json::value(want[i].second)) << i;
  }

  ASSERT_TRUE(callWith(methods, "DismissCallNotifications", R"([["k1","k2"]])").has_value());
  // An empty list is a valid call and is passed on, which accounts for the empty second entry
  // expected below.
  ASSERT_TRUE(callWith(methods, "DismissCallNotifications", "[[]]").has_value());
  // In turn a text in place of the list, a number among the keys, and null.
  for (const char* bad : {R"(["k1"])", R"([["k1",2]])", "[null]"}) {
    EXPECT_FALSE(callWith(methods, "DismissCallNotifications", bad).has_value()) << bad;
  }
  EXPECT_EQ(desktop->dismissed, (std::vector<std::vector<std::string>>{{"k1", "k2"}, {}}));
  app.shutdown();
}

TEST(AppDesktop, RingReachesTheRingtoneAndShutdownClosesTheIntegration) {
  auto folders = std::make_shared<test::FakeFolders>();
  auto desktop = std::make_shared<RecordingDesktop>();
  App app(environmentWith(folders, desktop));
  Platform p = app.platform();
  ASSERT_TRUE(p.Ring);
  // `Ring` is the function the core is given; each call must arrive at `setRinging` with its value
  // and in order.
  p.Ring(true);
  p.Ring(false);
  EXPECT_EQ(desktop->rings, (std::vector<bool>{true, false}));
  app.shutdown();
  app.shutdown();
  // A second shutdown must do no harm, but it may close the integration again, so the count is
  // only required not to be zero.
  EXPECT_GE(desktop->closed, 1);
}

TEST(AppDesktop, WithoutAnIntegrationTheMethodsAreNotOffered) {
  auto folders = std::make_shared<test::FakeFolders>();
  App app(environmentWith(folders, nullptr));
  BoundMethods methods;
  app.bind(methods);
  for (const char* name : {"ConfigureDesktop", "SetTaskbarAvatar", "NotifyActivity", "DismissCallNotifications"}) EXPECT_FALSE(methods.has(name)) << name;
  // Shows that binding did take place, so the names missing above are missing because there is no
  // integration.
  EXPECT_TRUE(methods.has("Accounts"));
  // The function is left empty, so code that rings has to test it before calling.
  EXPECT_FALSE(app.platform().Ring);
}

}  // namespace
}  // namespace mervik
