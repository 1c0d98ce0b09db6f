// How the client leaves the chat server: with a normal close frame whenever it ends a
// connection itself, and without waiting long for a server that does not answer it.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/client/client_session_fixture.hpp"

namespace mervik::test {
namespace {

TEST_F(ClientSessionTest, EndingAConnectionSendsANormalCloseFrame) {
  enum class End { Close, Destruction, LaterConnect };
  struct Case {
    std::string name;
    End end;
  };
  const Case cases[] = {
      {"close", End::Close},
      {"destruction", End::Destruction},
      {"replaced by a later connect", End::LaterConnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const std::size_t index = server.connectionCount();
    auto conn = connect("A-" + c.name);
    ASSERT_NE(conn, nullptr);
    conn->pushText(R"({"type":"hello"})");
    ASSERT_TRUE(waitForEvent("A-" + c.name, R"({"type":"hello"})"));
    switch (c.end) {
      case End::Close: client->Close(); break;
      case End::Destruction: client.reset(); break;
      case End::LaterConnect: EXPECT_NE(connect("later"), nullptr); break;
    }
    ASSERT_TRUE(conn->waitForEnd(kPatience));
    EXPECT_EQ(conn->clientCloseCode(), std::optional<std::uint16_t>(1000));
    EXPECT_EQ(server.connections().at(index), conn);
    EXPECT_EQ(countEvents("A-" + c.name, kOffline), 0u);
    client.reset();
  }
}

TEST_F(ClientSessionTest, CloseDoesNotWaitLongForAServerThatNeverAnswers) {
  // The server stops reading after the upgrade: the close frame is never answered.
  WsScript deaf = WsScript::accept();
  deaf.readMessages = false;
  server.setDefaultScript(deaf);
  ClientSettings settings = shortSettings();
  settings.closeWait = 100ms;
  start(Start{.settings = settings});
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  auto closing = std::async(std::launch::async, [&] { client->Close(); });
  // Far beyond the close wait: only a client that waits for the answer without a bound misses it.
  ASSERT_EQ(closing.wait_for(kPatience), std::future_status::ready);
  closing.get();
  EXPECT_EQ(countEvents("A", kOffline), 0u);
  auto sent = client->Send("A", R"({"type":"typing"})");
  EXPECT_FALSE(sent.has_value());
}

}  // namespace
}  // namespace mervik::test
