// The chat session of Client against a fake server: connecting and replacing connections,
// forwarding events, writing commands, probing, ringing and closing.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "core/client/client_session_fixture.hpp"

namespace mervik::test {
namespace {

// The tests compare these texts in full, so rewording either message in the client fails them. The
// first is expected when an attempt has no live connection, the second when a command is refused
// before anything is written.
const std::string kNoConnection = "Нет соединения с сервером";
const std::string kInvalid = "Некорректное сообщение";

// A valid command of exactly `size` bytes.
std::string commandOfSize(std::size_t size) {
  const std::string head = R"({"type":"note","text":")";
  const std::string tail = R"("})";
  // The fixed head and tail take 25 bytes, so a size of 65536 gets 65511 filler letters. A size
  // below 25 would wrap the unsigned subtraction to a huge count and make the string constructor
  // throw.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

void expectNoConnection(const Result<void>& sent) {
  // Reading the error of a successful result is not valid, so this check leaves the helper first.
  // It returns only from the helper; the calling test goes on.
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), kNoConnection);
}

TEST_F(ClientSessionTest, LaterConnectReplacesTheEarlierConnection) {
  start();
  auto a = connect("A");
  ASSERT_NE(a, nullptr);
  a->pushText(R"({"type":"hello","n":1})");
  ASSERT_TRUE(waitForEvent("A", R"({"type":"hello","n":1})"));

  auto b = connect("B");
  ASSERT_NE(b, nullptr);
  // A's text is pushed only after B's connect has returned, so if it reached the page, the earlier
  // connection would still be forwarding events.
  a->pushText(R"({"type":"hello","n":2})");
  b->pushText(R"({"type":"hello","n":3})");
  ASSERT_TRUE(waitForEvent("B", R"({"type":"hello","n":3})"));
  EXPECT_TRUE(a->waitForEnd(kPatience));
  std::this_thread::sleep_for(kQuiet);
  // Nothing of A once B is in place, not even its "offline".
  EXPECT_EQ(eventsOf("A"), (std::vector<std::string>{R"({"type":"hello","n":1})"}));

  expectNoConnection(client->Send("A", R"({"type":"typing"})"));
  ASSERT_TRUE(client->Send("B", R"({"type":"typing"})"));
  auto written = b->waitForMessage(0, kPatience);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->data, R"({"type":"typing"})");
  // The refused command must not have leaked to the old connection either: B has received its own
  // command and A's side has nothing.
  EXPECT_TRUE(a->messages().empty());
}

// The page may start attempt B while A is still dialling; A finishing last must not take over.
TEST_F(ClientSessionTest, SlowEarlierConnectDoesNotReplaceTheLaterOne) {
  std::promise<void> requestSeen;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // Declared after the promises and the flag its script chooser refers to, so the server is
  // destroyed before them.
  FakeWebSocketServer slow;
  slow.setScriptChooser([&, released](const WsHandshakeRecord&) {
    // The exchange yields true only for the first handshake, so just that one blocks. A second
    // set_value on the same promise would throw.
    if (first.exchange(false)) {
      requestSeen.set_value();
      // The wait is bounded so that a test that fails before the release does not hang the
      // server's handshake for good.
      released.wait_for(kPatience);
    }
    return WsScript::accept();
  });
  host.setConfig(Config{slow.url("/ws"), "", ""});
  start();

  auto connectA = std::async(std::launch::async, [&] { return client->Connect("A", ""); });
  // A must have reached the slow server before the configuration changes. Otherwise it could load
  // the new address and never be the slow one.
  ASSERT_EQ(requestSeen.get_future().wait_for(kPatience), std::future_status::ready);
  host.setConfig(Config{server.url("/ws"), "", ""});
  auto b = connect("B");
  // A is released only now that B's connect has returned, and before B is checked for null, so a
  // failed B does not leave A blocked in its handshake.
  release.set_value();
  ASSERT_EQ(connectA.wait_for(kPatience), std::future_status::ready);
  auto resultA = connectA.get();
  EXPECT_FALSE(resultA.has_value()) << "A claims a connection it does not have";
  ASSERT_NE(b, nullptr);

  b->pushText(R"({"type":"hello"})");
  ASSERT_TRUE(waitForEvent("B", R"({"type":"hello"})"));
  ASSERT_TRUE(client->Send("B", R"({"type":"typing"})"));
  auto written = b->waitForMessage(0, kPatience);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->data, R"({"type":"typing"})");
  expectNoConnection(client->Send("A", R"({"type":"typing"})"));
  // The slow server accepted A's upgrade in the end, so the client holds a finished connection it
  // may not use. It has to end that one itself, without any event for A.
  auto aSide = slow.waitForConnection(0, kPatience);
  ASSERT_NE(aSide, nullptr);
  EXPECT_TRUE(aSide->waitForEnd(kPatience));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(eventsOf("A").empty());
  EXPECT_FALSE(b->ended());
}

TEST_F(ClientSessionTest, ServerEventsAreEmittedAsTheExactBytesReceived) {
  // Odd spacing, escapes, a repeated key, a null type, an object without a type and trailing
  // blanks would not all survive being parsed and written out again. The comparison therefore
  // fails if the client forwards anything but the original text.
  const std::vector<std::string> sent = {
      "{ \"type\" : \"chat\",\n\t\"z\":1 ,\"a\":[ 1 , 2.50 ] }",
      R"({"b":"\u0041\/","type":"message","text":"Привет 👋"})",
      "{\"type\":\"state\",\"friendId\":\"me\",\"incoming\":null}  ",
      R"({"type":"a","type":"b"})",
      R"({"type":null,"extra":{"deep":[{}]}})",
      "{}",
  };
  std::vector<WsAction> actions;
  for (const auto& text : sent) actions.push_back(WsAction::text(text));
  server.setDefaultScript(WsScript::accept(actions));
  start();
  ASSERT_NE(connect("attempt-7"), nullptr);
  auto events = host.waitForEvents(sent.size(), kPatience);
  // Stops here when events are missing, because the loop below indexes both lists up to the number
  // sent.
  ASSERT_EQ(events.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(events[i].session, "attempt-7");
    EXPECT_EQ(events[i].event, sent[i]);
  }
}

TEST_F(ClientSessionTest, SendWritesValidCommandsExactly) {
  start();
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  // The last command is exactly 65536 bytes, the largest size accepted; the next test shows that
  // 65537 is refused. The second one shows that blanks and line breaks inside a command are kept.
  const std::vector<std::string> good = {
      R"({"type":"message","room":"r","text":"Привет"})",
      "{ \"type\" :\"typing\" ,\n \"room\":\"r\" }",
      commandOfSize(65536),
  };
  for (const auto& command : good) {
    auto sent = client->Send("A", command);
    EXPECT_TRUE(sent.has_value()) << sent.error().text();
  }
  // Message i is compared with command i, so this checks the order of the writes as well as their
  // bytes.
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto message = conn->waitForMessage(i, kPatience);
    ASSERT_TRUE(message) << i;
    EXPECT_FALSE(message->binary);
    EXPECT_EQ(message->data, good[i]);
  }
}

TEST_F(ClientSessionTest, SendRefusesBadCommandsAndWritesNothing) {
  start();
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  // Covers empty and blank text, text that is not JSON, cut-off values, two values in one command,
  // single quotes, and valid JSON one byte over the size limit.
  const std::vector<std::string> bad = {
      "", "   ", "not json", R"({"type":)", R"({"a":1} {"b":2})", "[1,2", "{'type':'x'}", commandOfSize(65537),
  };
  for (const auto& command : bad) {
    auto sent = client->Send("A", command);
    // Only the first 40 bytes are shown on failure, since the last command is 65537 bytes long.
    ASSERT_FALSE(sent.has_value()) << command.substr(0, 40);
    EXPECT_EQ(sent.error().text(), kInvalid) << command.substr(0, 40);
  }
  // Writes go out in order: the marker being first proves nothing went before it.
  ASSERT_TRUE(client->Send("A", R"({"type":"marker"})"));
  auto first = conn->waitForMessage(0, kPatience);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, R"({"type":"marker"})");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(conn->messages().size(), 1u);
}

TEST_F(ClientSessionTest, SendWithoutTheConnection) {
  start();
  expectNoConnection(client->Send("A", R"({"type":"typing"})"));
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  // An empty attempt does not stand for the current connection, and the next line shows that the
  // name is matched with its letter case.
  expectNoConnection(client->Send("", R"({"type":"typing"})"));
  expectNoConnection(client->Send("a", R"({"type":"typing"})"));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(conn->messages().empty());
}

TEST_F(ClientSessionTest, WriteThatCannotFinishBreaksTheConnection) {
  WsScript stuck = WsScript::accept();
  stuck.readMessages = false;
  server.setDefaultScript(stuck);
  Start options;
  options.settings.writeDeadline = 200ms;
  // Raised from the fixture's 5 seconds so that the read deadline does not end the connection
  // before a write gets stuck.
  options.settings.readDeadline = 20s;
  start(options);
  ASSERT_NE(connect("A"), nullptr);

  // Kept under the 65536-byte limit, so a failure in the loop cannot be the refusal of an
  // oversized command.
  const std::string big = commandOfSize(65000);
  std::optional<Error> failure;
  // The server reads nothing, so writes succeed until the buffers between the two sides are full
  // and one runs into the 200 ms deadline. The loop stops at the first failure; its bound allows
  // 5000 × 65000 = 325,000,000 bytes.
  for (int i = 0; i < 5000 && !failure; ++i) {
    auto sent = client->Send("A", big);
    if (!sent) failure = sent.error();
  }
  ASSERT_TRUE(failure) << "the writes never backed up";
  EXPECT_EQ(failure->text(), "Соединение прервано");
  // The write that breaks the connection reports its own error, then the page hears "offline"
  // once. Later sends get the ordinary no-connection error.
  expectOfflineOnce("A");
  expectNoConnection(client->Send("A", R"({"type":"typing"})"));
}

TEST_F(ClientSessionTest, ConnectSendsTheAccountAndNickname) {
  struct Case {
    std::string stored;
    std::string credential;
  };
  const Case cases[] = {
      {storedAccount("session-1"), "session-1"},
      {"legacy-token", "legacy-token"},  // the old single-token store
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential);
    start(Start{.stored = c.stored});
    auto conn = connect("A", "Аня");
    ASSERT_NE(conn, nullptr);
    const auto& seen = conn->handshake();
    EXPECT_EQ(seen.path, "/ws/account");
    // The nickname is percent-encoded as UTF-8: three Cyrillic letters of two bytes each give six
    // escapes, the first letter being %D0%90.
    EXPECT_EQ(seen.query, "name=%D0%90%D0%BD%D1%8F");
    EXPECT_EQ(seen.headers.get("X-Mervik-Session").value_or("<none>"), c.credential);
    EXPECT_EQ(seen.headers.get("Authorization").value_or("<none>"), "Bearer key-1");
    EXPECT_EQ(seen.headers.get("X-Mervik-Platform").value_or("<none>"), "desktop");
    client.reset();
  }
}

TEST_F(ClientSessionTest, ConnectErrors) {
  accountStore missingActive = restoreAccounts(storedAccount("session-1"));
  // The store still holds "acc-1" but now names an active account that is not in it, which must be
  // treated like having no account.
  missingActive.Active = "acc-2";
  struct Case {
    const char* name;
    std::string stored;
    std::string text;
  };
  const Case cases[] = {
      {"no accounts", "", "Требуется повторный вход в Mervik"},
      {"empty token", storedAccount(""), "Требуется повторный вход в Mervik"},
      {"active account missing", accountStoreJson(missingActive), "Требуется повторный вход в Mervik"},
      {"PIN-protected", storedAccount("session-1", true), "Требуется PIN-код"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(Start{.stored = c.stored});
    auto connected = client->Connect("A", "");
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().text(), c.text);
    client.reset();
  }
  // Each of these cases is refused before dialling: the server saw no connection, and the page
  // learns of the failure only from the returned error.
  EXPECT_EQ(server.acceptedCount(), 0u);
  EXPECT_TRUE(host.events().empty());
}

TEST_F(ClientSessionTest, ConfigurationErrorsPassThrough) {
  host.setConfigError("Повреждён файл подключения");
  start();
  auto connected = client->Connect("A", "");
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().text(), "Повреждён файл подключения");

  Platform noLoader = host.platform();
  noLoader.LoadConfig = nullptr;
  // Built directly instead of through start(), which takes a fresh platform from the host and
  // would bring the loader back.
  auto other = Client::New(Context::background(), storedAccount("session-1"), noLoader, shortSettings());
  auto missing = other->Connect("A", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Не удалось открыть файл подключения");
  EXPECT_EQ(server.acceptedCount(), 0u);
}

TEST_F(ClientSessionTest, DialFailuresReachTheCaller) {
  struct Case {
    int status;
    const char* nickname;
    std::string text;
  };
  const Case cases[] = {
      {401, "", "Требуется повторный вход в Mervik"},
      {409, "Аня", "Сервер Mervik отклонил подключение"},
      {503, "", "Не удалось подключиться к серверу. Проверьте сеть и адрес сервера"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The refusal is queued for the next connection only, while one client serves all three cases,
    // so a failed dial must leave it able to connect again.
    server.queueScript(WsScript::refuse(c.status));
    auto connected = client->Connect("A", c.nickname);
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().text(), c.text);
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(host.events().empty());
}

TEST_F(ClientSessionTest, NicknameRequiredIsAnEventNotAnError) {
  // Unlike the 409 in the test above, this one carries a body naming the nickname and meets a
  // connect without one. Connect then succeeds and the page gets an event, yet no connection
  // exists, as the checks at the end show.
  server.setDefaultScript(WsScript::refuse(409, R"({"error":"nickname"})"));
  start();
  auto connected = client->Connect("A", "");
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  ASSERT_TRUE(waitForEvent("A", R"({"type":"nicknameRequired"})"));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(host.events().size(), 1u);
  expectNoConnection(client->Send("A", R"({"type":"typing"})"));
  EXPECT_FALSE(client->CheckConnection(Context::background(), "A"));
}

TEST_F(ClientSessionTest, CheckConnectionOnALiveConnection) {
  start();
  EXPECT_FALSE(client->CheckConnection(Context::background(), "A"));
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(client->CheckConnection(Context::background(), "A"));
  EXPECT_TRUE(client->CheckConnection(Context::background(), "A"));
  EXPECT_FALSE(client->CheckConnection(Context::background(), "B"));
  EXPECT_FALSE(client->CheckConnection(Context::background(), ""));
  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  // The connection is alive, so the failure comes from the context, which was cancelled before the
  // probe began.
  EXPECT_FALSE(client->CheckConnection(cancelled, "A"));
  EXPECT_TRUE(client->CheckConnection(Context::background(), "A"));  // a failed probe leaves no trace

  // Even a normal close frame counts as "offline" when the server sends it; only an end made by
  // the client stays silent.
  conn->pushClose(1000);
  expectOfflineOnce("A");
  EXPECT_FALSE(client->CheckConnection(Context::background(), "A"));
}

TEST_F(ClientSessionTest, CheckConnectionFailsWhenTheServerDoesNotAnswer) {
  WsScript deaf = WsScript::accept();
  deaf.readMessages = false;
  server.setDefaultScript(deaf);
  Start options;
  options.settings.probeTimeout = 300ms;
  start(options);
  ASSERT_NE(connect("A"), nullptr);
  EXPECT_FALSE(client->CheckConnection(Context::background(), "A"));
  client.reset();

  // A probe with a long time limit still ends with its caller's context.
  options.settings.probeTimeout = 60s;
  start(options);
  ASSERT_NE(connect("B"), nullptr);
  auto ctx = Context::background().withCancel();
  auto probe = std::async(std::launch::async, [&] { return client->CheckConnection(ctx, "B"); });
  // Gives the probe time to get under way, so that the cancellation interrupts a waiting probe and
  // not one that has yet to start.
  std::this_thread::sleep_for(100ms);
  ctx.cancel();
  // The 5-second wait is far below the probe's own 60-second limit, so a result in time cannot
  // come from that limit.
  ASSERT_EQ(probe.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(probe.get());
}

TEST_F(ClientSessionTest, IncomingCallsRing) {
  const std::string ringing = R"({"type":"state","friendId":"me","incoming":[{"id":"call-1","from":"f1"}]})";
  const std::string quiet = R"({"type":"state","friendId":"me","incoming":[]})";
  start();
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  conn->pushText(ringing);
  ASSERT_TRUE(waitForEvent("A", ringing));
  // The ring is checked right after the event arrives, without a further wait, so the client has
  // to set it before it emits the event.
  ASSERT_FALSE(host.rings().empty());
  EXPECT_TRUE(host.rings().back());
  conn->pushText(quiet);
  ASSERT_TRUE(waitForEvent("A", quiet));
  EXPECT_FALSE(host.rings().back());

  // Ringing stops with the connection.
  conn->pushText(ringing);
  // Waits for a count of three events because the same ringing text was already emitted once; a
  // wait for that text would match the old event and return at once.
  ASSERT_EQ(host.waitForEvents(3, kPatience).size(), 3u);
  EXPECT_TRUE(host.rings().back());
  client->Close();
  // No wait here either: the ringing must have stopped by the time Close returns.
  EXPECT_FALSE(host.rings().back());
}

TEST_F(ClientSessionTest, CloseEndsTheConnectionQuietly) {
  // With an idle source the client also watches for away state, so Close has that work to end as
  // well as the connection.
  start(Start{.idleSource = true});
  host.setIdle(0ms);
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  conn->pushText(R"({"type":"hello"})");
  ASSERT_TRUE(waitForEvent("A", R"({"type":"hello"})"));
  client->Close();
  EXPECT_TRUE(conn->waitForEnd(kPatience));
  // A second Close must do no harm and must not add an "offline".
  client->Close();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(countEvents("A", kOffline), 0u);

  expectNoConnection(client->Send("A", R"({"type":"typing"})"));
  EXPECT_FALSE(client->CheckConnection(Context::background(), "A"));
  // Close is final for the client: a later Connect fails, and the unchanged connection count shows
  // that it does not even dial.
  auto again = client->Connect("B", "");
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(server.connectionCount(), 1u);
}

// Close races the read loop, which also notices the end; it must never report "offline".
TEST_F(ClientSessionTest, CloseNeverReportsOffline) {
  for (int i = 0; i < 30; ++i) {
    // Even rounds have an idle source and odd ones do not, so the race is tried with and without
    // presence. Each round uses its own attempt name, which the failure output shows.
    start(Start{.idleSource = (i % 2) == 0});
    const std::string attempt = "round-" + std::to_string(i);
    ASSERT_NE(connect(attempt), nullptr);
    client->Close();
  }
  // One wait after all the rounds is enough, because the host keeps the events of every client.
  std::this_thread::sleep_for(kQuiet);
  for (const auto& e : host.events()) EXPECT_NE(e.event, kOffline) << e.session;
}

TEST_F(ClientSessionTest, DestroyingTheClientEndsALiveConnection) {
  start(Start{.idleSource = true});
  host.setIdle(0ms);
  auto conn = connect("A");
  ASSERT_NE(conn, nullptr);
  // Destroyed without a Close first, so the destructor alone has to end the connection, and as
  // quietly as Close does.
  client.reset();
  EXPECT_TRUE(conn->waitForEnd(kPatience));
  EXPECT_EQ(countEvents("A", kOffline), 0u);
}

TEST_F(ClientSessionTest, CloseCancelsAConnectInProgress) {
  server.setDefaultScript(WsScript::stall());
  start();
  auto pending = std::async(std::launch::async, [&] { return client->Connect("A", ""); });
  // Close must come while the dial is in progress. Waiting until the server has the connection
  // ensures that, since the stalled handshake keeps Connect from finishing.
  ASSERT_NE(server.waitForConnection(0, kPatience), nullptr);
  client->Close();
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
  EXPECT_TRUE(host.events().empty());
}

}  // namespace
}  // namespace mervik::test
