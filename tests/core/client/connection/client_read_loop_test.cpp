// The read loop of the chat session: how a connection ends, what keeps it alive, and the
// delivery confirmations it writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client/connection/server_event.hpp"
#include "core/client/client_session_fixture.hpp"

namespace mervik::test {
namespace {

// A server event of exactly `size` bytes.
std::string eventOfSize(std::size_t size) {
  const std::string head = R"({"type":"pad","p":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// An event whose member "v" opens containers until the event nests `levels` deep.
std::string nestedEvent(std::size_t levels) {
  return R"({"type":"deep","v":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST_F(ClientSessionTest, ConnectionEndsReportOfflineOnce) {
  const std::string hello = R"({"type":"hello"})";
  struct Case {
    const char* name;
    std::size_t readLimit;
    std::chrono::milliseconds readDeadline;
    std::vector<WsAction> actions;
    std::vector<std::string> emittedBeforeOffline;
  };
  const std::size_t kDefaultLimit = ClientSettings{}.readLimit;
  const std::vector<Case> cases = {
      {"over a small read limit", 4096, 5s,
       {WsAction::text(eventOfSize(4096)), WsAction::text(eventOfSize(4097))}, {eventOfSize(4096)}},
      {"over the default read limit", kDefaultLimit, 5s,
       {WsAction::text(hello), WsAction::text(eventOfSize(2 * 1024 * 1024 + 1))}, {hello}},
      {"close frame", kDefaultLimit, 5s, {WsAction::text(hello), WsAction::close(1000)}, {hello}},
      {"close frame with an application code", kDefaultLimit, 5s, {WsAction::close(4001, "bye")}, {}},
      {"dropped without a close frame", kDefaultLimit, 5s, {WsAction::text(hello), WsAction::drop()}, {hello}},
      {"silent past the read deadline", kDefaultLimit, 300ms, {}, {}},
      {"not JSON", kDefaultLimit, 5s, {WsAction::text(hello), WsAction::text("not json")}, {hello}},
      {"truncated JSON", kDefaultLimit, 5s, {WsAction::text(R"({"type":"x")")}, {}},
      {"JSON array", kDefaultLimit, 5s, {WsAction::text(R"([{"type":"hello"}])")}, {}},
      {"JSON string", kDefaultLimit, 5s, {WsAction::text(R"("hello")")}, {}},
      {"type of the wrong type", kDefaultLimit, 5s, {WsAction::text(R"({"type":5})")}, {}},
      {"incoming of the wrong type", kDefaultLimit, 5s, {WsAction::text(R"({"type":"state","incoming":{}})")}, {}},
      {"nested past the bound", kDefaultLimit, 5s,
       {WsAction::text(hello), WsAction::text(nestedEvent(kServerEventLimits.maxDepth + 1))}, {hello}},
      {"broken bytes outside a string", kDefaultLimit, 5s, {WsAction::binary("{\"type\":\"x\"}\xFF")}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string attempt = "case-" + std::to_string(i);
    server.queueScript(WsScript::accept(c.actions));
    Start options;
    options.settings.readLimit = c.readLimit;
    options.settings.readDeadline = c.readDeadline;
    start(options);
    auto conn = connect(attempt);
    ASSERT_NE(conn, nullptr);
    expectOfflineOnce(attempt);
    EXPECT_TRUE(conn->waitForEnd(kPatience));
    std::vector<std::string> expected = c.emittedBeforeOffline;
    expected.push_back(kOffline);
    EXPECT_EQ(eventsOf(attempt), expected);
    client.reset();
  }
}

// Any object of the envelope's shape is an event: deeply nested ones and those whose text has
// broken bytes (a binary frame is not checked like a text frame) or an escaped half of a
// surrogate pair reach the page in order, what is broken as U+FFFD, and the connection stays.
TEST_F(ClientSessionTest, EventsOfEveryShapeReachThePage) {
  const std::string deep = nestedEvent(kServerEventLimits.maxDepth);
  const std::string binary = R"({"type":"b","text":"Имя"})";
  const std::string head = R"({"type":"message","room":"r","message":{"id":"m","text":"a)";
  const std::string broken = head + "\xFF\xE2\x82" + R"(b"}})";
  const std::string repaired = head + "\xEF\xBF\xBD\xEF\xBF\xBD" + R"(b"}})";
  const std::string brokenName = "{\"type\":\"n\xC0\"}";
  const std::string cutEmoji = R"({"type":"c","text":"\ud83d"})";
  const std::string last = R"({"type":"last"})";
  server.setDefaultScript(WsScript::accept({WsAction::text(nestedEvent(65)), WsAction::text(deep),
                                            WsAction::binary(binary), WsAction::binary(broken),
                                            WsAction::binary(brokenName), WsAction::text(cutEmoji),
                                            WsAction::text(last)}));
  start();
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(waitForEvent("A", last));
  EXPECT_EQ(eventsOf("A"), (std::vector<std::string>{nestedEvent(65), deep, binary, repaired,
                                                     "{\"type\":\"n\xEF\xBF\xBD\"}",
                                                     R"({"type":"c","text":"\ufffd"})", last}));
}

TEST_F(ClientSessionTest, PingsKeepTheConnectionAlive) {
  std::vector<WsAction> actions;
  // Pings 100 ms apart for 1.5 s against a read deadline of 1 s: a gap left by a busy machine
  // stays far inside the deadline.
  constexpr int kPings = 15;
  for (int i = 0; i < kPings; ++i) {
    actions.push_back(WsAction::ping("p" + std::to_string(i)));
    actions.push_back(WsAction::wait(100ms));
  }
  actions.push_back(WsAction::text(R"({"type":"alive"})"));
  server.setDefaultScript(WsScript::accept(actions));
  Start options;
  options.settings.readDeadline = 1s;
  start(options);
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(waitForEvent("A", R"({"type":"alive"})"));
  EXPECT_EQ(countEvents("A", kOffline), 0u);
  EXPECT_TRUE(conn->waitForPongs(kPings, kPatience));
  EXPECT_EQ(conn->pongs().front(), "p0");
  // Without pings the deadline ends the connection after all.
  expectOfflineOnce("A");
  EXPECT_EQ(eventsOf("A"), (std::vector<std::string>{R"({"type":"alive"})", kOffline}));
}

TEST_F(ClientSessionTest, DeliveryConfirmations) {
  const std::string state = R"({"type":"state","friendId":"me"})";
  // Asks for a confirmation every time: its answer, when first, shows nothing went before it.
  const std::string probe = R"({"type":"message","room":"p","confirmDelivery":true,"message":{"id":"probe","friendId":"f9"}})";
  const std::string probeAnswer = R"({"messageIds":["probe"],"room":"p","type":"delivered"})";
  struct Case {
    const char* name;
    bool stateFirst;
    std::string event;
    const char* answer;  // nullptr: nothing is written
  };
  const Case cases[] = {
      {"own messages only", true,
       R"({"type":"history","room":"r","confirmDelivery":true,"messages":[{"id":"m1","friendId":"me"}],"message":{"id":"m2","friendId":"me"}})",
       nullptr},
      {"one of two foreign messages has a receipt", true,
       R"({"type":"history","room":"r","confirmDelivery":true,"messages":[{"id":"m1","friendId":"f1","receipt":"delivered"},{"id":"m2","friendId":"f2"}]})",
       R"({"messageIds":["m2"],"room":"r","type":"delivered"})"},
      {"keys in another letter case", true,
       R"({"type":"message","room":"r","confirmDelivery":true,"message":{"ID":"m3","FriendId":"f1"}})",
       R"({"messageIds":["m3"],"room":"r","type":"delivered"})"},
      {"own and foreign in order", true,
       R"({"type":"history","room":"r","confirmDelivery":true,"messages":[{"id":"m4","friendId":"f1"},{"id":"m5","friendId":"me"}],"message":{"id":"m6","friendId":"f2"}})",
       R"({"messageIds":["m4","m6"],"room":"r","type":"delivered"})"},
      {"not asked for", true, R"({"type":"message","room":"r","message":{"id":"m7","friendId":"f1"}})", nullptr},
      {"asked not to", true,
       R"({"type":"message","room":"r","confirmDelivery":false,"message":{"id":"m8","friendId":"f1"}})", nullptr},
      {"own friend id not known yet", false,
       R"({"type":"message","room":"r","confirmDelivery":true,"message":{"id":"m9","friendId":"f1"}})", nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string attempt = "case-" + std::to_string(i);
    std::vector<WsAction> actions;
    if (c.stateFirst) actions.push_back(WsAction::text(state));
    actions.push_back(WsAction::text(c.event));
    if (!c.stateFirst) actions.push_back(WsAction::text(state));
    actions.push_back(WsAction::text(probe));
    server.queueScript(WsScript::accept(actions));
    start();
    auto conn = connect(attempt);
    ASSERT_NE(conn, nullptr);

    std::size_t index = 0;
    if (c.answer) {
      auto answer = conn->waitForMessage(index++, kPatience);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->data, c.answer);
    }
    auto last = conn->waitForMessage(index, kPatience);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data, probeAnswer);
    EXPECT_EQ(conn->messages().size(), index + 1);
    // The event itself reaches the page unchanged.
    EXPECT_EQ(countEvents(attempt, c.event), 1u);
    client.reset();
  }
}

}  // namespace
}  // namespace mervik::test
