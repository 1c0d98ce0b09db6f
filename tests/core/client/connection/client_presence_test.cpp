// Away presence in the chat session: the handshake, the "desktopPresence" events, the away-state
// commands and the reads held back while the user is away.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/client/client_session_fixture.hpp"

namespace mervik::test {
namespace {

const std::string kRead = R"({"type":"read","room":"r","messageId":"m1"})";
const std::string kTyping = R"({"type":"typing","room":"r"})";
const std::string kBack = R"({"type":"desktopPresence","away":false})";

std::string awayEvent(const char* lastSeenAt) {
  return std::string(R"({"type":"desktopPresence","away":true,"lastSeenAt":")") + lastSeenAt + "\"}";
}

// Sends `command` and checks that it is the next message the server receives, so that nothing
// else was written before it since message `index`.
void expectWrittenAt(Client& client, const std::string& attempt, FakeWsConnection& conn, std::size_t index,
                     const std::string& command) {
  auto sent = client.Send(attempt, command);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto message = conn.waitForMessage(index, kPatience);
  ASSERT_TRUE(message) << "message " << index << " did not come";
  EXPECT_EQ(message->data, command);
}

TEST_F(ClientSessionTest, AwayAtConnectHoldsReadsUntilTheUserIsBack) {
  for (bool presence : {true, false}) {
    const std::string attempt = presence ? "with-presence" : "without-presence";
    SCOPED_TRACE(attempt);
    server.queueScript(presence ? presenceScript() : WsScript::accept());
    host.setIdle(3min);
    start(Start{.idleSource = true});
    auto conn = connect(attempt);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->handshake().query, "away=1&name=");
    EXPECT_EQ(conn->handshake().headers.get("X-Mervik-Idle-Millis").value_or("<none>"), "180000");

    ASSERT_TRUE(waitForEvent(attempt, awayEvent("2024-03-05T07:05:09.12Z")));
    EXPECT_EQ(eventsOf(attempt).front(), awayEvent("2024-03-05T07:05:09.12Z"));

    // The read is accepted but held back; other commands still go out.
    auto read = client->Send(attempt, kRead);
    EXPECT_TRUE(read.has_value());
    expectWrittenAt(*client, attempt, *conn, 0, kTyping);

    host.setIdle(0ms);
    ASSERT_TRUE(waitForEvent(attempt, kBack));
    std::size_t next = 1;
    if (presence) {
      auto back = conn->waitForMessage(next++, kPatience);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->data, R"({"type":"setAway","away":false})");
    }
    // The held read is not replayed (the page sends it again), and reads go out once more.
    expectWrittenAt(*client, attempt, *conn, next, kRead);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(conn->messages().size(), next + 1);
    EXPECT_EQ(countEvents(attempt, kBack), 1u);
    client.reset();
  }
}

TEST_F(ClientSessionTest, GoingAwayWhileConnected) {
  for (bool presence : {true, false}) {
    const std::string attempt = presence ? "with-presence" : "without-presence";
    SCOPED_TRACE(attempt);
    server.queueScript(presence ? presenceScript() : WsScript::accept());
    host.setIdle(5s);
    start(Start{.idleSource = true});
    auto conn = connect(attempt);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->handshake().query, "name=");
    EXPECT_FALSE(conn->handshake().headers.has("X-Mervik-Idle-Millis"));
    ASSERT_TRUE(waitForEvent(attempt, kBack));
    expectWrittenAt(*client, attempt, *conn, 0, kRead);

    host.setIdle(150'000ms);
    ASSERT_TRUE(waitForEvent(attempt, awayEvent("2024-03-05T07:05:39.12Z")));
    std::size_t next = 1;
    if (presence) {
      auto away = conn->waitForMessage(next++, kPatience);
      ASSERT_TRUE(away);
      EXPECT_EQ(away->data, R"({"type":"setAway","away":true,"idleMillis":150000})");
    }
    ASSERT_TRUE(client->Send(attempt, kRead));
    expectWrittenAt(*client, attempt, *conn, next, kTyping);  // the read stayed behind
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(conn->messages().size(), next + 1);
    EXPECT_EQ(countEvents(attempt, awayEvent("2024-03-05T07:05:39.12Z")), 1u);  // said once, not every poll
    client.reset();
  }
}

// The user may be idle past the threshold before the poll has noticed.
TEST_F(ClientSessionTest, ReadIsHeldAsSoonAsTheIdleTimeSaysAway) {
  Start options{.idleSource = true};
  options.settings.presenceInterval = 10min;
  host.setIdle(0ms);
  start(options);
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  host.setIdle(2min);
  ASSERT_TRUE(client->Send("A", kRead));
  expectWrittenAt(*client, "A", *conn, 0, kTyping);
}

TEST_F(ClientSessionTest, WithoutAnIdleTimeReadsAlwaysGoOut) {
  // No idle source at all: no presence events either.
  start();
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  conn->pushText(R"({"type":"hello"})");
  ASSERT_TRUE(waitForEvent("A", R"({"type":"hello"})"));
  expectWrittenAt(*client, "A", *conn, 0, kRead);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(eventsOf("A"), (std::vector<std::string>{R"({"type":"hello"})"}));
  client.reset();

  // A source that cannot tell the idle time.
  host.setIdle(std::nullopt);
  start(Start{.idleSource = true});
  auto unknown = connect("B");
  ASSERT_NE(unknown, nullptr);
  expectWrittenAt(*client, "B", *unknown, 0, kRead);
  for (const auto& e : eventsOf("B")) EXPECT_EQ(e.find(R"("away":true)"), std::string::npos) << e;
}

}  // namespace
}  // namespace mervik::test
