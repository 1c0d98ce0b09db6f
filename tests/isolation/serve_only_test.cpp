// The whole feature in the real executable: `mervik --serve-only` against the devserver, driven
// through the bridge the way the page drives it: download the module from the website, wait for
// it to be ready, start a stream with a voice sample, clean blocks, stop, quit.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "platform/linux/child_process.hpp"
#include "shell/bridge_client.hpp"
#include "support/platform_fakes.hpp"
#include "tests/devserver/devserver_fixture.hpp"
#include "tests/isolation/module_fixture.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// Adds a request and answer call on top of the bridge's WebSocket. Answers are matched to calls by
// a number that grows with each call, because other messages may arrive in between.
class IsolationServeOnly : public test::DevServerFixture {
 protected:
  // One bridge call; events and other answers on the way are skipped.
  std::optional<boost::json::object> call(WebSocketClient& ws, const std::string& method, boost::json::array args) {
    const auto id = ++lastId_;
    boost::json::object message{{"id", id}, {"method", method}, {"args", std::move(args)}};
    if (!ws.writeText(serializeJson(message), 5s)) return std::nullopt;
    // At most 1000 messages are looked at, so a steady flow of events cannot keep the call going
    // forever. A failed write or read also gives nullopt.
    for (int i = 0; i < 1000; ++i) {
      auto text = ws.read();
      if (!text) return std::nullopt;
      auto parsed = parseJson(*text);
      if (!parsed || !parsed->is_object()) continue;
      auto& o = parsed->as_object();
      if (o.contains("id") && o.at("id").is_int64() && o.at("id").as_int64() == id) return o;
    }
    return std::nullopt;
  }
  std::int64_t lastId_ = 0;
};

TEST_F(IsolationServeOnly, DownloadsTheModuleAndCleansTheMicrophoneThroughTheBridge) {
  test::FakeFolders folders;
  test::TempDir temp;
  // Every folder the child is told about is a private one, and the website is the local server.
  // The D-Bus address names no real socket and DISPLAY is empty, which keeps the child away from
  // the desktop session of whoever runs the test.
  const std::vector<std::pair<std::string, std::string>> environment{
      {"HOME", folders.home().string()},
      {"XDG_CONFIG_HOME", folders.config().string()},
      {"XDG_CACHE_HOME", folders.cache().string()},
      {"XDG_DATA_HOME", folders.data().string()},
      {"XDG_RUNTIME_DIR", folders.runtime()->string()},
      {"TMPDIR", temp.path().string()},
      {"MERVIK_WEB_ORIGIN", server().origin()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
      {"DISPLAY", ""}};
  auto launcher = linuxProcessLauncher();
  auto child = launcher->start(ChildCommand{MERVIK_EXECUTABLE, {"--serve-only"}, environment});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  auto& process = **child;
  // A failed ASSERT returns from the test early, and this destructor then still ends the child: it
  // waits up to 20 s, then kills it. It is declared after `child`, so it runs while the process
  // object it refers to still exists.
  struct Reap {
    ChildProcess& p;
    ~Reap() {
      if (!p.wait(Context::background().withTimeout(20s))) {
        p.kill();
        (void)p.wait(Context::background().withTimeout(10s));
      }
    }
  } reap{process};

  auto line = process.readLine(Context::background(), 30s);
  ASSERT_TRUE(line.has_value()) << line.error().text();
  const auto launch = line->find("/launch?token=");
  ASSERT_NE(launch, std::string::npos) << *line;
  test::BridgeBrowser browser(line->substr(0, launch));
  ASSERT_FALSE(browser.launch(*line).empty());
  auto ws = browser.bridge();
  ASSERT_TRUE(ws.has_value()) << ws.error().text();
  // The first message on the socket lists the callable methods. The names are searched with their
  // quotes, so a longer name containing one of them does not match.
  auto list = (*ws)->read();
  ASSERT_TRUE(list.has_value());
  for (const char* name : {"\"VoiceModuleStatus\"", "\"DownloadVoiceModule\"", "\"StartVoiceIsolation\"",
                           "\"ProcessVoiceIsolation\"", "\"StopVoiceIsolation\""}) {
    EXPECT_NE(list->find(name), std::string::npos) << name;
  }

  auto status = call(**ws, "VoiceModuleStatus", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(test::str(status->at("result").as_object(), "state"), "missing") << serializeJson(*status);
  auto download = call(**ws, "DownloadVoiceModule", {});
  ASSERT_TRUE(download);
  ASSERT_TRUE(download->contains("result")) << serializeJson(*download);
  EXPECT_EQ(test::str(download->at("result").as_object(), "state"), "downloading");

  // Kept outside the loop, so that on a timeout the check below reports the last state seen.
  std::string state;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto polled = call(**ws, "VoiceModuleStatus", {});
    ASSERT_TRUE(polled);
    state = test::str(polled->at("result").as_object(), "state");
    if (state != "downloading") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(state, "ready");
  // The child must have put the archive under the cache folder from its environment, byte for byte
  // as built.
  EXPECT_EQ(test::readAll(folders.cache() / "Mervik" / "modules" / MERVIK_VOICE_MODULE_ARCHIVE),
            test::readAll(test::builtModule("good")));

  auto started = call(**ws, "StartVoiceIsolation", {boost::json::string(test::voiceSample())});
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->contains("result")) << serializeJson(*started);
  const auto id = started->at("result").as_int64();
  // The output is summed over four blocks, together 12,288 samples or 256 ms at 48 kHz, so a
  // single block may give an empty answer without failing the test.
  std::size_t cleaned = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto answer = call(**ws, "ProcessVoiceIsolation", {id, boost::json::string(test::noisyBlock(3'072, i)), i == 0});
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->contains("result")) << serializeJson(*answer);
    cleaned += answer->at("result").as_string().size();
  }
  EXPECT_GT(cleaned, 0u);
  ASSERT_TRUE(call(**ws, "StopVoiceIsolation", {id}));
  // The stream's number must be dead after the stop: the block gets an error and no audio.
  auto stopped = call(**ws, "ProcessVoiceIsolation", {id, boost::json::string(test::noisyBlock(30, 9)), false});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(test::str(*stopped, "error"), "Выделение голоса остановлено");

  // Written directly and not through call(), since the process may close the socket before any
  // answer arrives.
  ASSERT_TRUE((*ws)->writeText(R"({"id":999,"method":"runtime.Quit","args":[]})", 5s));
  auto ended = process.wait(Context::background().withTimeout(20s));
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  EXPECT_TRUE(ended->success());
  // Checked only after the process has ended, because the folder is deleted during shutdown.
  EXPECT_TRUE(test::leftovers(temp.path()).empty()) << "shutdown deletes the unpack folder";
}

}  // namespace
}  // namespace mervik
