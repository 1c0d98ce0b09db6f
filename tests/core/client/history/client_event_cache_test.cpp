// The event cache as the chat session drives it: what the live connection showed is read back
// from the local history once the connection is gone, and a history that cannot be written
// warns the page once.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "core/client/client.hpp"
#include "core/client/connection/server_event.hpp"
#include "core/client/client_session_fixture.hpp"
#include "support/fake_host.hpp"
#include "support/fake_websocket_server.hpp"
#include "support/temp_dir.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr auto kPatience = 5s;
constexpr const char* kSession = "attempt-1";
constexpr const char* kOffline = R"({"type":"offline"})";
constexpr const char* kWarning =
    R"({"type":"historyWarning","text":"Не удалось сохранить переписку на устройстве"})";

std::string message(const std::string& room, const std::string& id, const std::string& time) {
  return R"({"type":"message","room":")" + room + R"(","message":{"id":")" + id + R"(","time":")" + time +
         R"(","text":"text of )" + id + R"("}})";
}

std::vector<std::string> messageIds(const json::object& page) {
  std::vector<std::string> ids;
  for (const auto& m : page.at("messages").as_array()) ids.emplace_back(m.at("id").as_string());
  return ids;
}

class ClientEventCacheTest : public ::testing::Test {
 protected:
  void start(const std::filesystem::path& historyDir) {
    host.setConfig(Config{chat.url("/ws"), "key-1", ""});
    Platform platform = host.platform();
    platform.HistoryDir = historyDir.string();
    platform.DataDir = dir.path().string();
    ClientSettings settings;
    settings.historyPinIterations = 1000;
    client = Client::New(Context::background(), test::storedAccount("token-1"), std::move(platform), settings);
    ASSERT_TRUE(client->Connect(kSession, ""));
    conn = chat.waitForConnection(0, kPatience);
    ASSERT_NE(conn, nullptr);
  }
  void TearDown() override {
    if (client) client->Close();
  }

  // Pushes every event, then waits until the page has been handed the last one.
  void deliver(const std::vector<std::string>& events) {
    for (const auto& e : events) conn->pushText(e);
    const std::string& last = events.back();
    ASSERT_TRUE(host.waitForEvent([&](const test::EmittedEvent& e) { return e.event == last; }, kPatience)) << last;
  }

  std::size_t count(const std::string& event) const {
    std::size_t n = 0;
    for (const auto& e : host.events()) n += e.event == event ? 1 : 0;
    return n;
  }

  test::TempDir dir;
  test::FakeWebSocketServer chat;
  test::FakeHost host;
  std::unique_ptr<Client> client;
  std::shared_ptr<test::FakeWsConnection> conn;
};

TEST_F(ClientEventCacheTest, WhatTheConnectionShowedIsReadBackOffline) {
  start(dir.path() / "history");
  deliver({R"({"type":"state","subject":"acc-1","name":"Аня","rooms":[{"id":"r1"}],"directChats":[],"call":{"id":"call-1"}})",
           message("r1", "m2", "2024-03-05T07:09:00Z"), message("r1", "m1", "2024-03-05T07:08:00Z"),
           message("call-1", "secret", "2024-03-05T07:08:30Z"), R"({"type":"typing","room":"r1"})",
           R"({"type":"marker"})"});
  conn->drop();
  ASSERT_TRUE(host.waitForEvent([](const test::EmittedEvent& e) { return e.event == kOffline; }, kPatience));

  auto state = client->LocalHistory("", "", "");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->at("name").as_string(), "Аня");
  ASSERT_TRUE(state->contains("localSession"));
  const std::string local(state->at("localSession").as_string());

  auto page = client->LocalHistory(local, "r1", "");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(messageIds(*page), (std::vector<std::string>{"m1", "m2"})) << "oldest first, by time";
  // The ongoing call's chat is never kept.
  auto call = client->LocalHistory(local, "call-1", "");
  ASSERT_TRUE(call) << call.error().text();
  EXPECT_TRUE(messageIds(*call).empty());
  // Another session token reads nothing.
  auto foreign = client->LocalHistory("someone-else", "r1", "");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "Локальная история недоступна");
  EXPECT_EQ(count(kWarning), 0u);
}

// What the server may send in unusual shapes is mirrored as the page saw it: a roster whose
// rooms are null reads back as no rooms, a message with broken bytes (in a binary frame) keeps
// U+FFFD for them, a deeply nested message is kept whole, and one with an empty id is not kept.
TEST_F(ClientEventCacheTest, UnusualShapesAreMirroredAsThePageSawThem) {
  start(dir.path() / "history");
  // As deep as an event may be: the event, its message, and "v" with the remaining levels.
  const std::size_t depth = kServerEventLimits.maxDepth - 2;
  const std::string levels(depth, '[');
  const std::string closing(depth, ']');
  conn->pushText(R"({"type":"state","subject":"acc-1","name":"Аня","rooms":null})");
  conn->push(test::WsAction::binary("{\"type\":\"message\",\"room\":\"r1\",\"message\":{\"id\":\"broken\","
                                    "\"time\":\"2024-03-05T07:08:00Z\",\"text\":\"a\xFF\"}}"));
  conn->pushText(R"({"type":"message","room":"r1","message":{"id":"deep","time":"2024-03-05T07:09:00Z","v":)" + levels +
                 closing + "}}");
  deliver({message("r1", "", "2024-03-05T07:10:00Z"), R"({"type":"marker"})"});
  conn->drop();
  ASSERT_TRUE(host.waitForEvent([](const test::EmittedEvent& e) { return e.event == kOffline; }, kPatience));

  auto state = client->LocalHistory("", "", "");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(json::serialize(state->at("rooms")), "[]");
  const std::string local(state->at("localSession").as_string());
  auto page = client->LocalHistory(local, "r1", "");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(messageIds(*page), (std::vector<std::string>{"broken", "deep"}));
  const auto& messages = page->at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("text").as_string(), "a\xEF\xBF\xBD");
  EXPECT_EQ(json::serialize(messages[1].at("v")), levels + closing);
}

TEST_F(ClientEventCacheTest, AHistoryThatCannotBeWrittenWarnsOnce) {
  // The history folder's place is taken by a file, so the history never opens.
  ASSERT_TRUE(dir.write("history", toBytes("not a folder")));
  start(dir.path() / "history" / "inner");
  deliver({R"({"type":"state","subject":"acc-1","name":"Аня","rooms":[{"id":"r1"}],"directChats":[]})",
           message("r1", "m1", "2024-03-05T07:08:00Z"), message("r1", "m2", "2024-03-05T07:09:00Z"),
           R"({"type":"marker"})"});
  ASSERT_TRUE(host.waitForEvent([](const test::EmittedEvent& e) { return e.event == kWarning; }, kPatience));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(kWarning), 1u);
  // The events still reached the page.
  EXPECT_EQ(count(message("r1", "m2", "2024-03-05T07:09:00Z")), 1u);
  auto state = client->LocalHistory("", "", "");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "Локальная история недоступна");
}

}  // namespace
}  // namespace mervik
