// A page that misbehaves cannot hurt the backend: deep or huge calls, thousands of calls in
// flight, and a page that never reads its socket are each refused or dropped with a clear
// answer, in bounded memory, and the bridge goes on serving the pages that behave.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "net/loopback_socket.hpp"
#include "shell/bridge_client.hpp"
#include "shell/bridge_server.hpp"
#include "util/json.hpp"

namespace mervik::shell {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test::BridgeBrowser;

class HostilePageTest : public ::testing::Test {
 protected:
  HostilePageTest() {
    methods.add("Echo", [](const json::array& args) -> Result<json::value> {
      return args.empty() ? json::value() : args[0];
    });
    // Holds its caller until the test opens the gate.
    methods.add("Wait", [this](const json::array& args) -> Result<json::value> {
      std::unique_lock lock(mu);
      gateCv.wait_for(lock, 20s, [this] { return gateOpen; });
      return args.empty() ? json::value() : args[0];
    });
  }
  ~HostilePageTest() override { openGate(); }

  void openGate() {
    std::lock_guard lock(mu);
    gateOpen = true;
    gateCv.notify_all();
  }

  void start(BridgeServerOptions options = {}) {
    server = std::make_unique<BridgeServer>(methods, std::move(options));
    ASSERT_TRUE(server->start().has_value());
    browser = std::make_unique<BridgeBrowser>(server->origin());
    browser->launch(server->launchUrl());
  }

  std::unique_ptr<WebSocketClient> bridge() {
    auto ws = browser->bridge();
    if (!ws) {
      ADD_FAILURE() << ws.error().text();
      return nullptr;
    }
    EXPECT_TRUE((*ws)->read().has_value());  // the method list
    return std::move(*ws);
  }

  // The bridge still answers a page that behaves.
  void expectUnharmed() {
    auto ws = bridge();
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->writeText(R"({"id":77,"method":"Echo","args":["still here"]})", 2s).has_value());
    auto answer = ws->read();
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(*answer, R"({"id":77,"result":"still here"})");
  }

  BoundMethods methods;
  std::unique_ptr<BridgeServer> server;
  std::unique_ptr<BridgeBrowser> browser;
  std::mutex mu;
  std::condition_variable gateCv;
  bool gateOpen = false;
};

TEST_F(HostilePageTest, DeepAndHugeCallsAreRefusedWithoutHarm) {
  BridgeServerOptions options;
  options.maxMessageBytes = 8 * 1024 * 1024;
  start(std::move(options));
  browser->setMaxMessageSize(16 * 1024 * 1024);
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::uint16_t> closeCode;  // nullopt: answered with an error
  };
  const std::string deep(200000, '[');
  const Case cases[] = {
      {"arguments nested 200,000 deep", R"({"id":1,"method":"Echo","args":[)" + deep + "]}", 1007},
      {"a call of 9 MiB", R"({"id":2,"method":"Echo","args":[")" + std::string(9 << 20, 'x') + R"("]})", 1009},
      {"an object nested inside the id", R"({"id":{"a":)" + std::string(100000, '[') + "}}", 1007},
      {"an unknown method", R"({"id":3,"method":"Nope","args":[]})", std::nullopt},
      {"arguments that are not a list", R"({"id":4,"method":"Echo","args":{"a":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = bridge();
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->writeText(c.message, 5s).has_value());
    auto answer = ws->read();
    if (c.closeCode) {
      ASSERT_FALSE(answer.has_value()) << answer->substr(0, 100);
      EXPECT_EQ(ws->closeCode(), *c.closeCode);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
      auto parsed = parseJson(*answer);
      ASSERT_TRUE(parsed && parsed->is_object());
      EXPECT_TRUE(parsed->as_object().contains("error")) << *answer;
    }
  }
  expectUnharmed();
}

TEST_F(HostilePageTest, ThousandsOfCallsInFlightAreBoundedAndEachAnswered) {
  BridgeServerOptions options;
  options.callThreads = 2;
  options.maxCallsInFlight = 64;
  start(std::move(options));
  auto ws = bridge();
  ASSERT_TRUE(ws);
  constexpr int kCalls = 5000;
  for (int i = 1; i <= kCalls; ++i) {
    ASSERT_TRUE(ws->writeText(R"({"id":)" + std::to_string(i) + R"(,"method":"Wait","args":[)" + std::to_string(i) + "]}", 2s)
                    .has_value());
  }
  // Everything past the bound is refused at once, while the first calls still wait.
  std::set<std::int64_t> refused, answered;
  while (static_cast<int>(refused.size()) < kCalls - 64) {
    auto answer = ws->read();
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    auto parsed = parseJson(*answer);
    ASSERT_TRUE(parsed && parsed->is_object());
    const auto& object = parsed->as_object();
    ASSERT_TRUE(object.contains("error")) << "answered while the gate is shut: " << *answer;
    EXPECT_EQ(object.at("error").as_string(), errTooManyCalls.text());
    refused.insert(object.at("id").as_int64());
  }
  openGate();
  while (refused.size() + answered.size() < static_cast<std::size_t>(kCalls)) {
    auto answer = ws->read();
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    auto parsed = parseJson(*answer);
    ASSERT_TRUE(parsed && parsed->is_object());
    const auto& object = parsed->as_object();
    ASSERT_TRUE(object.contains("result")) << *answer;
    EXPECT_EQ(object.at("result"), object.at("id"));
    answered.insert(object.at("id").as_int64());
  }
  EXPECT_EQ(answered.size(), 64u);
  for (std::int64_t id : answered) EXPECT_FALSE(refused.contains(id));
  // With the backlog gone, the same page may call again.
  ASSERT_TRUE(ws->writeText(R"({"id":9001,"method":"Echo","args":[1]})", 2s).has_value());
  auto again = ws->read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, R"({"id":9001,"result":1})");
}

TEST_F(HostilePageTest, APageThatNeverReadsIsDroppedAndTheOthersGoOn) {
  BridgeServerOptions options;
  options.maxQueuedBytes = 2 * 1024 * 1024;
  start(std::move(options));
  // A raw socket that upgrades and then reads nothing at all.
  auto stuck = test::LoopbackSocket::connectTo(server->port());
  ASSERT_TRUE(stuck.valid());
  ASSERT_TRUE(stuck.send("GET /bridge HTTP/1.1\r\nHost: " + browser->host() + "\r\nCookie: " + browser->cookie() +
                         "\r\nOrigin: " + browser->origin() +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string head;
  ASSERT_TRUE(stuck.readUntilContains(head, "\r\n\r\n", 5s));
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  auto reader = bridge();
  ASSERT_TRUE(reader);

  // Events far beyond what the stuck page's queue may hold, each read by the other page
  // before the next is sent.
  const std::string payload(64 * 1024, 'e');
  constexpr int kEvents = 400;  // 25 MiB in all
  int received = 0;
  for (int i = 0; i < kEvents; ++i) {
    server->emit("flood", "[" + std::to_string(i) + ",\"" + payload + "\"]");
    auto event = reader->read();
    ASSERT_TRUE(event.has_value()) << "event " << i << ": " << event.error().text();
    if (event->find("\"flood\"") != std::string::npos) ++received;
  }
  EXPECT_EQ(received, kEvents);
  // The stuck page was cut off: its socket ends (the server closed it) instead of holding
  // 25 MiB of events for it.
  EXPECT_TRUE(stuck.readToClose(10s).has_value()) << "the stuck page is still connected";
  expectUnharmed();
}

}  // namespace
}  // namespace mervik::shell
