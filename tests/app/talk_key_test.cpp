#include "app/talk_key.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "app/app.hpp"
#include "platform/linux/input_state.hpp"
#include "support/platform_fakes.hpp"
#include "support/private_x_server.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // generous bound for a 10 ms poller to notice a change

struct Edge {
  std::int64_t generation;
  bool down;
  bool operator==(const Edge&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Edge& e) {
  return out << "(" << e.generation << ", " << (e.down ? "down" : "up") << ")";
}

// The edges a watcher reported, in order.
class EdgeLog {
 public:
  TalkKey::EdgeSink sink() {
    return [this](std::int64_t generation, bool down) {
      std::lock_guard lock(mu_);
      edges_.push_back({generation, down});
      cv_.notify_all();
    };
  }

  // The first `count` edges, once that many arrived (fewer after the bound).
  std::vector<Edge> waitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return edges_.size() >= count; });
    return edges_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Edge> edges_;
};

// Key states the test sets, and how often each key was read, so a test can tell which
// watchers still run.
class ScriptedInput final : public InputState {
 public:
  std::optional<std::chrono::milliseconds> idleTime() override { return std::nullopt; }
  KeyState keyState(int key) override {
    std::lock_guard lock(mu_);
    ++reads_[key];
    cv_.notify_all();
    auto it = states_.find(key);
    return it == states_.end() ? KeyState::Unknown : it->second;
  }

  void set(int key, KeyState state) {
    std::lock_guard lock(mu_);
    states_[key] = state;
  }
  int reads(int key) {
    std::lock_guard lock(mu_);
    return reads_[key];
  }
  // Waits until `key` has been read `more` more times than now; false after the bound.
  bool waitForReads(int key, int more) {
    std::unique_lock lock(mu_);
    const int target = reads_[key] + more;
    return cv_.wait_for(lock, kPatience, [&] { return reads_[key] >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, KeyState> states_;
  std::map<int, int> reads_;
};

constexpr int kF8 = 119;

TEST(TalkKey, ReportsEdgesWithItsGenerationButNotTheStateAtBinding) {
  auto input = std::make_shared<ScriptedInput>();
  EdgeLog log;
  TalkKey talk(input, log.sink(), Context::background());
  input->set(kF8, KeyState::Down);  // held while the binding is set
  ASSERT_TRUE(talk.watch(5, kF8));
  input->set(kF8, KeyState::Up);
  ASSERT_EQ(log.waitFor(1).size(), 1u);
  input->set(kF8, KeyState::Down);
  ASSERT_EQ(log.waitFor(2).size(), 2u);
  input->set(kF8, KeyState::Up);
  EXPECT_EQ(log.waitFor(3), (std::vector<Edge>{{5, false}, {5, true}, {5, false}}));
}

TEST(TalkKey, AKeyThatCanNoLongerBeReadIsReleased) {
  auto input = std::make_shared<ScriptedInput>();
  EdgeLog log;
  TalkKey talk(input, log.sink(), Context::background());
  input->set(kF8, KeyState::Up);
  ASSERT_TRUE(talk.watch(1, kF8));
  input->set(kF8, KeyState::Down);
  ASSERT_EQ(log.waitFor(1).size(), 1u);
  input->set(kF8, KeyState::Unknown);
  EXPECT_EQ(log.waitFor(2), (std::vector<Edge>{{1, true}, {1, false}}));
}

// The newest generation's key is the one watched; the replaced watcher has stopped by the time
// the call returns, and a late call with an older generation does not bring it back.
TEST(TalkKey, ANewerGenerationReplacesTheWatcherAndAnOlderOneChangesNothing) {
  auto input = std::make_shared<ScriptedInput>();
  EdgeLog log;
  TalkKey talk(input, log.sink(), Context::background());
  input->set('A', KeyState::Up);
  input->set('B', KeyState::Up);
  ASSERT_TRUE(talk.watch(10, 'A'));
  ASSERT_TRUE(input->waitForReads('A', 2));
  ASSERT_TRUE(talk.watch(12, 'B'));
  const int readsOfA = input->reads('A');
  EXPECT_TRUE(talk.watch(11, 'A'));  // late: answered, ignored
  EXPECT_TRUE(talk.watch(12, 'A'));  // same generation: ignored too
  input->set('A', KeyState::Down);
  ASSERT_TRUE(input->waitForReads('B', 5));
  EXPECT_EQ(input->reads('A'), readsOfA) << "a replaced or stale watcher still reads its key";
  input->set('B', KeyState::Down);
  EXPECT_EQ(log.waitFor(1), (std::vector<Edge>{{12, true}}));
}

// Codes outside 1..254 stop watching (0 is how the page unbinds); the call succeeds.
TEST(TalkKey, CodesOutsideTheKeyRangeStopWatching) {
  for (std::int64_t code : {std::int64_t{0}, std::int64_t{255}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    auto input = std::make_shared<ScriptedInput>();
    input->set('A', KeyState::Up);
    input->set('B', KeyState::Up);
    EdgeLog log;
    TalkKey talk(input, log.sink(), Context::background());
    // A second watcher on another key tells time: while it reads, a stopped one would not.
    TalkKey clock(input, [](std::int64_t, bool) {}, Context::background());
    ASSERT_TRUE(talk.watch(1, 'A'));
    ASSERT_TRUE(input->waitForReads('A', 1));
    EXPECT_TRUE(talk.watch(2, code)) << code;
    const int readsOfA = input->reads('A');
    ASSERT_TRUE(clock.watch(1, 'B'));
    ASSERT_TRUE(input->waitForReads('B', 5));
    EXPECT_EQ(input->reads('A'), readsOfA) << code;
  }
}

TEST(TalkKey, KeysThisDesktopCannotReportAreLeftToThePage) {
  auto input = std::make_shared<ScriptedInput>();  // every key unknown
  TalkKey talk(input, [](std::int64_t, bool) {}, Context::background());
  EXPECT_FALSE(talk.watch(1, kF8));
  EXPECT_FALSE(talk.watch(2, vk::kXButton1));
  TalkKey withoutInput(nullptr, [](std::int64_t, bool) {}, Context::background());
  EXPECT_FALSE(withoutInput.watch(1, kF8));
  EXPECT_TRUE(withoutInput.watch(2, 0));
}

TEST(TalkKey, StopEndsTheWatcherAndRefusesNewOnes) {
  auto input = std::make_shared<ScriptedInput>();
  input->set('A', KeyState::Up);
  input->set('B', KeyState::Up);
  auto parent = Context::background().withCancel();
  TalkKey talk(input, [](std::int64_t, bool) {}, parent);
  TalkKey clock(input, [](std::int64_t, bool) {}, Context::background());
  ASSERT_TRUE(talk.watch(1, 'A'));
  ASSERT_TRUE(input->waitForReads('A', 1));
  talk.stop();
  const int readsOfA = input->reads('A');
  EXPECT_FALSE(talk.watch(2, 'A'));
  ASSERT_TRUE(clock.watch(1, 'B'));
  ASSERT_TRUE(input->waitForReads('B', 5));
  EXPECT_EQ(input->reads('A'), readsOfA);
}

// The owner's context ending (application shutdown) ends the watcher too.
TEST(TalkKey, TheWatcherEndsWithItsParentContext) {
  auto input = std::make_shared<ScriptedInput>();
  input->set('A', KeyState::Up);
  input->set('B', KeyState::Up);
  auto parent = Context::background().withCancel();
  TalkKey talk(input, [](std::int64_t, bool) {}, parent);
  TalkKey clock(input, [](std::int64_t, bool) {}, Context::background());
  ASSERT_TRUE(talk.watch(1, 'A'));
  ASSERT_TRUE(input->waitForReads('A', 1));
  parent.cancel();
  ASSERT_TRUE(clock.watch(1, 'B'));
  // The cancelled poller may finish one read already under way; after that it reads no more.
  ASSERT_TRUE(input->waitForReads('B', 3));
  const int readsOfA = input->reads('A');
  ASSERT_TRUE(input->waitForReads('B', 5));
  EXPECT_EQ(input->reads('A'), readsOfA);
}

// Records the shell events App emits.
class EventShell final : public ShellContext {
 public:
  void emit(std::string_view name, std::string args) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::move(args));
    cv.notify_all();
  }
  Result<void> openURL(const std::string&) override { return {}; }
  Result<std::string> openFileDialog(const std::string&) override { return std::string(); }
  Result<std::string> saveFileDialog(const std::string&, const std::string&) override { return std::string(); }
  void quit() override {}

  std::vector<std::pair<std::string, std::string>> waitFor(std::size_t count) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kPatience, [&] { return events.size() >= count; });
    return events;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
};

Result<boost::json::value> call(const BoundMethods& methods, std::string_view args) {
  return methods.call("WatchTalkKey", boost::json::parse(args).as_array());
}

TEST(TalkKey, AppReportsTheKeyToThePageAsTalkKeyEvents) {
  auto input = std::make_shared<test::FakeInputState>();
  input->setKeyState(kF8, KeyState::Up);
  AppEnvironment environment;
  environment.folders = std::make_shared<test::FakeFolders>();
  environment.input = input;
  auto shell = std::make_shared<EventShell>();
  App app(environment);
  BoundMethods methods;
  app.bind(methods);
  app.startup(shell);

  // A page generation is the load time in milliseconds: larger than 32 bits.
  auto answer = call(methods, "[1767225600000,119]");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, boost::json::value(true));
  input->setKeyState(kF8, KeyState::Down);
  ASSERT_EQ(shell->waitFor(1).size(), 1u);
  input->setKeyState(kF8, KeyState::Up);
  EXPECT_EQ(shell->waitFor(2), (std::vector<std::pair<std::string, std::string>>{
                                   {"mervik-talk-key", "[1767225600000,true]"},
                                   {"mervik-talk-key", "[1767225600000,false]"}}));

  // A key the desktop cannot report: the page is told to watch its own events.
  auto unknown = call(methods, "[1767225600001,5]");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, boost::json::value(false));

  for (const char* bad : {"[]", "[1]", R"(["1",119])", R"([1,"F8"])", "[1,119,3]", "[1.5,119]"}) {
    EXPECT_FALSE(call(methods, bad)) << bad;
  }
  app.shutdown();
}

// Against a private X server: real key presses and mouse buttons, made by xdotool.
TEST(TalkKey, KeyPressesAndMouseButtonsOnTheDisplayReachTheWatcher) {
  auto server = test::PrivateXServer::start();
  if (!server) GTEST_SKIP() << server.error().text();
  std::shared_ptr<InputState> input =
      linuxInputState({.display = (*server)->display(), .sessionBus = "", .wayland = false});
  EdgeLog log;
  TalkKey talk(input, log.sink(), Context::background());

  ASSERT_TRUE(talk.watch(1, kF8));
  if (!(*server)->xdotool({"keydown", "F8"})) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_EQ(log.waitFor(1).size(), 1u);
  ASSERT_TRUE((*server)->xdotool({"keyup", "F8"}));
  ASSERT_EQ(log.waitFor(2).size(), 2u);

  // Replaced by the right mouse button: F8 no longer counts.
  ASSERT_TRUE(talk.watch(2, vk::kRButton));
  ASSERT_TRUE((*server)->xdotool({"keydown", "F8", "mousedown", "3"}));
  ASSERT_EQ(log.waitFor(3).size(), 3u);
  ASSERT_TRUE((*server)->xdotool({"keyup", "F8", "mouseup", "3"}));
  EXPECT_EQ(log.waitFor(4), (std::vector<Edge>{{1, true}, {1, false}, {2, true}, {2, false}}));

  // The side button "mouse button 4" (X button 8), where XInput 2 is built in.
  if (input->keyState(vk::kXButton1) == KeyState::Unknown) {
    EXPECT_FALSE(talk.watch(3, vk::kXButton1));
    GTEST_SKIP() << "built without XInput 2";
  }
  ASSERT_TRUE(talk.watch(3, vk::kXButton1));
  ASSERT_TRUE((*server)->xdotool({"mousedown", "8"}));
  ASSERT_EQ(log.waitFor(5).size(), 5u);
  ASSERT_TRUE((*server)->xdotool({"mouseup", "8"}));
  EXPECT_EQ(log.waitFor(6).back(), (Edge{3, false}));
  EXPECT_EQ(log.waitFor(6)[4], (Edge{3, true}));
}

TEST(TalkKey, WithoutAnXDisplayTheKeyIsLeftToThePage) {
  auto server = test::PrivateXServer::start();
  if (!server) GTEST_SKIP() << server.error().text();
  const struct {
    const char* what;
    InputSources sources;
  } cases[] = {
      {"no display", {.display = "", .sessionBus = "", .wayland = false}},
      // Xwayland would see only the keys typed into X windows.
      {"Wayland session", {.display = (*server)->display(), .sessionBus = "", .wayland = true}},
  };
  for (const auto& c : cases) {
    TalkKey talk(linuxInputState(c.sources), [](std::int64_t, bool) {}, Context::background());
    EXPECT_FALSE(talk.watch(1, kF8)) << c.what;
    EXPECT_FALSE(talk.watch(2, vk::kLButton)) << c.what;
    EXPECT_TRUE(talk.watch(3, 0)) << c.what;
  }
}

}  // namespace
}  // namespace mervik
