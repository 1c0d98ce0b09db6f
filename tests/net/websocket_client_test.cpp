#include "net/websocket_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/fake_websocket_server.hpp"
#include "support/test_certificate.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
using test::FakeWebSocketServer;
using test::FakeWebSocketServerOptions;
using test::FakeWsConnection;
using test::WsAction;
using test::WsScript;

// Generous limits for what must happen (a loaded CI machine is slow); short ones only where
// something must not happen.
constexpr auto kPatience = 10s;
constexpr auto kWrite = 5s;

using ClientResult = Result<std::unique_ptr<WebSocketClient>>;

ClientResult connectTo(const std::string& url, const WebSocketOptions& options = {},
                       HandshakeResponse* response = nullptr) {
  return WebSocketClient::connect(Context::background(), url, options, response);
}

std::unique_ptr<WebSocketClient> mustConnect(const std::string& url, const WebSocketOptions& options = {}) {
  auto client = connectTo(url, options);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text());
  return client ? std::move(*client) : nullptr;
}

// A listening TCP socket nobody ever accepts from: the kernel completes the connection, then
// nothing is ever said.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port held bound but not listening: connecting to it is refused, and no other process can
// start listening there meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("refusing port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once threads that are ending have left /proc (a joined thread may linger
// there for a moment): it has stopped changing, or dropped to `atMost`.
std::size_t settledThreadCount(std::size_t atMost = 0) {
  std::size_t last = threadCount();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    std::size_t now = threadCount();
    if (now <= atMost || (now == last && atMost == 0)) return now;
    last = now;
  }
  return last;
}

// ---- handshake ---------------------------------------------------------------------------

TEST(WebSocketClientHandshake, SendsTheGivenHeadersExactlyAndExposesTheAnswer) {
  FakeWebSocketServer server;
  WsScript script = WsScript::accept();
  script.responseHeaders.add("X-Session-Id", "s-42 ok");
  script.responseHeaders.add("Sec-WebSocket-Protocol", "mervik.v1");
  server.setDefaultScript(script);

  WebSocketOptions options;
  options.headers.add("Authorization", "Bearer abc.DEF-123");
  options.headers.add("X-Mervik-Device", "device 7; build=\"x\"");
  options.headers.add("User-Agent", "Mervik/0.1 (Linux)");
  options.headers.add("Sec-WebSocket-Protocol", "mervik.v1");
  HandshakeResponse response;
  auto client = connectTo(server.url("/v1/chat?room=7&name=a%20b"), options, &response);
  ASSERT_TRUE(client) << client.error().text();

  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  const auto& seen = conn->handshake();
  EXPECT_EQ(seen.path, "/v1/chat");
  EXPECT_EQ(seen.query, "room=7&name=a%20b");
  for (const auto& sent : options.headers) {
    // The name's spelling and the value arrive unchanged, once.
    auto match = std::count_if(seen.headers.begin(), seen.headers.end(), [&](const HttpHeader& h) {
      return h.name == sent.name && h.value == sent.value;
    });
    EXPECT_EQ(match, 1) << sent.name;
    EXPECT_EQ(seen.headers.getAll(sent.name).size(), 1u) << sent.name;
  }
  EXPECT_EQ(seen.headers.get("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.headers.get("Upgrade"), "websocket");

  EXPECT_EQ(response.status, 101);
  EXPECT_EQ(response.headers.get("x-session-id"), "s-42 ok");
  EXPECT_TRUE(response.body.empty());
  const HandshakeResponse& kept = (*client)->handshakeResponse();
  EXPECT_EQ(kept.status, 101);
  EXPECT_EQ(kept.headers.get("X-Session-Id"), "s-42 ok");
  EXPECT_EQ(kept.headers.get("Sec-WebSocket-Protocol"), "mervik.v1");
}

TEST(WebSocketClientHandshake, RefusalGivesStatusHeadersAndBody) {
  struct Case {
    int status;
    std::string body;
    HttpHeaders headers;
  };
  const std::vector<Case> cases = {
      {401, "{\"error\":\"token expired\"}", {{"WWW-Authenticate", "Bearer realm=\"chat\""}}},
      {409, "another session is active", {{"X-Conflict", "device-2"}}},
      {426, "", {{"Upgrade", "websocket"}}},
      {503, std::string(10000, 'z'), {{"Retry-After", "30"}}},
  };
  FakeWebSocketServer server;
  for (const auto& c : cases) server.queueScript(WsScript::refuse(c.status, c.body, c.headers));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HandshakeResponse response;
    auto client = connectTo(server.url("/ws"), {}, &response);
    ASSERT_FALSE(client);
    EXPECT_TRUE(is(client.error(), errWsHandshakeRefused)) << client.error().text();
    EXPECT_NE(client.error().text().find(std::to_string(c.status)), std::string::npos) << client.error().text();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body.substr(0, HandshakeResponse::kMaxBody));
    for (const auto& h : c.headers) EXPECT_EQ(response.headers.get(h.name), h.value) << h.name;
  }
}

TEST(WebSocketClientHandshake, TimeLimitEndsASilentPeer) {
  FakeWebSocketServer stalling;
  stalling.setDefaultScript(WsScript::stall());
  SilentListener silent;
  // The upgrade is never answered / the TLS handshake is never answered.
  const std::vector<std::string> urls = {stalling.url("/ws"), "wss://127.0.0.1:" + std::to_string(silent.port()) + "/"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    WebSocketOptions options;
    options.handshakeTimeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    HandshakeResponse response;
    auto client = connectTo(url, options, &response);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(client);
    EXPECT_TRUE(is(client.error(), errWsHandshakeTimeout)) << client.error().text();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);  // far below the 8 s default: the limit given was used
    EXPECT_EQ(response.status, 0);
  }
}

TEST(WebSocketClientHandshake, ConnectFailuresAndBadInput) {
  RefusingPort closedPort;
  auto refused = connectTo("ws://127.0.0.1:" + std::to_string(closedPort.port()) + "/ws");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), errWsConnectFailed)) << refused.error().text();

  // A peer that does not speak TLS: it hangs up on the client's hello.
  FakeWebSocketServer server;
  auto noTls = connectTo("wss://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(noTls);
  EXPECT_TRUE(is(noTls.error(), errWsConnectFailed)) << noTls.error().text();

  for (const char* url : {"http://127.0.0.1/ws", "ws://", "ws://user:pw@127.0.0.1/", "ws://127.0.0.1/#frag",
                          "ws://127.0.0.1:99999/", "ws://127.0.0.1:0/", "not a url"}) {
    auto bad = connectTo(url);
    ASSERT_FALSE(bad) << url;
    EXPECT_FALSE(is(bad.error(), errWsConnectFailed)) << url;
    EXPECT_FALSE(bad.error().text().empty());
  }
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Bad Name", "x"}, {"", "x"}, {"X-Ok", "line\r\nInjected: 1"}}) {
    WebSocketOptions options;
    options.headers.add(name, value);
    auto bad = connectTo(server.url("/"), options);
    EXPECT_FALSE(bad) << name;
  }
  EXPECT_EQ(server.connectionCount(), 0u);  // bad headers never reach the network
}

// ---- TLS -----------------------------------------------------------------------------------

TEST(WebSocketClientTls, TrustedCertificateWorksOthersFailVerification) {
  auto cert = test::makeTestCertificate();
  FakeWebSocketServerOptions serverOptions;
  serverOptions.tls = cert;
  FakeWebSocketServer server(serverOptions);
  server.setDefaultScript(WsScript::accept({WsAction::text("over tls")}));

  WebSocketOptions trusted;
  trusted.trustedRootsPem = cert.certPem;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto client = mustConnect("wss://" + host + ":" + std::to_string(server.port()) + "/secure", trusted);
    ASSERT_NE(client, nullptr);
    auto message = client->read();
    ASSERT_TRUE(message) << message.error().text();
    EXPECT_EQ(*message, "over tls");
  }

  WebSocketOptions otherRoot;
  otherRoot.trustedRootsPem = test::makeTestCertificate().certPem;
  WebSocketOptions systemRoots;
  for (const auto* options : {&otherRoot, &systemRoots}) {
    auto client = connectTo(server.url("/secure"), *options);
    ASSERT_FALSE(client);
    EXPECT_TRUE(is(client.error(), errWsTlsVerification)) << client.error().text();
  }

  WebSocketOptions garbage;
  garbage.trustedRootsPem = "not a certificate";
  auto client = connectTo(server.url("/secure"), garbage);
  ASSERT_FALSE(client);
  EXPECT_FALSE(is(client.error(), errWsTlsVerification));
}

// ---- reading ---------------------------------------------------------------------------------

TEST(WebSocketClientRead, DeliversWholeMessagesOfAnyKindAndSize) {
  std::string binary("\x00\x01\xff\xfe payload", 12);
  std::string large(3 * 1024 * 1024 + 17, 'L');
  for (std::size_t i = 0; i < large.size(); i += 4099) large[i] = static_cast<char>('a' + i % 26);
  FakeWebSocketServer server;
  server.setDefaultScript(WsScript::accept({WsAction::text(""), WsAction::text("short"), WsAction::binary(binary),
                                            WsAction::text(large), WsAction::text("after")}));
  auto client = mustConnect(server.url("/"));
  ASSERT_NE(client, nullptr);
  for (const std::string& expected : {std::string(), std::string("short"), binary, large, std::string("after")}) {
    auto message = client->read();
    ASSERT_TRUE(message) << message.error().text();
    EXPECT_EQ(message->size(), expected.size());
    EXPECT_TRUE(*message == expected);
  }
}

TEST(WebSocketClientRead, MessageSizeLimit) {
  FakeWebSocketServer server;
  server.setDefaultScript(WsScript::accept({WsAction::text(std::string(1024, 'a')), WsAction::text(std::string(1025, 'b'))}));
  WebSocketOptions options;
  options.maxMessageSize = 1024;
  auto client = mustConnect(server.url("/"), options);
  ASSERT_NE(client, nullptr);
  auto atLimit = client->read();
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  EXPECT_EQ(atLimit->size(), 1024u);
  auto over = client->read();
  ASSERT_FALSE(over);
  EXPECT_TRUE(is(over.error(), errWsMessageTooLarge)) << over.error().text();
  // The connection stays ended with that error, and the server was told why (1009).
  auto again = client->read();
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), errWsMessageTooLarge));
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->waitForEnd(kPatience));
  EXPECT_EQ(conn->clientCloseCode(), 1009);
}

TEST(WebSocketClientRead, TimeoutIsRenewedByPingsAndHitWhenSilent) {
  std::vector<WsAction> pinging;
  for (int i = 0; i < 10; ++i) {
    pinging.push_back(WsAction::ping("beat" + std::to_string(i)));
    pinging.push_back(WsAction::wait(100ms));
  }
  pinging.push_back(WsAction::text("still here"));
  FakeWebSocketServer server;
  server.queueScript(WsScript::accept(pinging));
  server.queueScript(WsScript::accept());  // silent

  std::atomic<int> pings{0};
  WebSocketOptions options;
  options.readTimeout = 300ms;
  options.onPing = [&](std::string_view) { ++pings; };
  auto client = mustConnect(server.url("/"), options);
  ASSERT_NE(client, nullptr);
  auto message = client->read();  // about a second with nothing but pings
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(*message, "still here");
  EXPECT_EQ(pings.load(), 10);

  auto silent = mustConnect(server.url("/"), options);
  ASSERT_NE(silent, nullptr);
  auto started = std::chrono::steady_clock::now();
  auto timedOut = silent->read();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(is(timedOut.error(), errWsReadTimeout)) << timedOut.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  auto later = silent->writeText("x", kWrite);
  EXPECT_FALSE(later);
}

TEST(WebSocketClientRead, ServerPingIsAnsweredAndReported) {
  FakeWebSocketServer server;
  server.setDefaultScript(WsScript::accept({WsAction::ping("are you there"), WsAction::text("done")}));
  std::mutex mu;
  std::vector<std::string> pings;
  WebSocketOptions options;
  options.onPing = [&](std::string_view payload) {
    std::lock_guard lock(mu);
    pings.emplace_back(payload);
  };
  auto client = mustConnect(server.url("/"), options);
  ASSERT_NE(client, nullptr);
  auto message = client->read();
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(*message, "done");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pings, std::vector<std::string>{"are you there"});
  }
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->waitForPongs(1, kPatience));
  EXPECT_EQ(conn->pongs(), std::vector<std::string>{"are you there"});
}

TEST(WebSocketClientRead, OwnPingGetsAPong) {
  FakeWebSocketServer server;
  std::promise<std::string> pong;
  WebSocketOptions options;
  options.onPong = [&](std::string_view payload) { pong.set_value(std::string(payload)); };
  auto client = mustConnect(server.url("/"), options);
  ASSERT_NE(client, nullptr);
  auto reader = std::async(std::launch::async, [&] { return client->read(); });
  ASSERT_TRUE(client->writePing("p-1", kWrite));
  auto answer = pong.get_future();
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(answer.get(), "p-1");
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  conn->pushText("end");
  auto message = reader.get();
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(*message, "end");
  EXPECT_FALSE(client->writePing(std::string(126, 'p'), kWrite));
}

TEST(WebSocketClientRead, EndingsAreTold) {
  struct Case {
    const char* name;
    WsAction action;
    const Error* expected;
  };
  const std::vector<Case> cases = {
      {"dropped", WsAction::drop(), &errWsConnectionLost},
      {"invalid UTF-8 text", WsAction::text("ok \xff\xfe bad"), &errWsProtocol},
      {"close 1000", WsAction::close(1000), &errWsClosed},
      {"close 4001", WsAction::close(4001, "session replaced"), &errWsClosed},
  };
  FakeWebSocketServer server;
  for (const auto& c : cases) server.queueScript(WsScript::accept({WsAction::text("first"), c.action}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = mustConnect(server.url("/"));
    ASSERT_NE(client, nullptr);
    auto first = client->read();
    ASSERT_TRUE(first) << first.error().text();
    auto end = client->read();
    ASSERT_FALSE(end);
    EXPECT_TRUE(is(end.error(), *c.expected)) << end.error().text();
    if (c.action.kind == WsAction::Kind::Close) {
      EXPECT_EQ(client->closeCode(), c.action.code);
      EXPECT_EQ(client->closeReason(), c.action.payload);
      EXPECT_NE(end.error().text().find(std::to_string(c.action.code)), std::string::npos);
    } else {
      EXPECT_EQ(client->closeCode(), 0);
    }
    EXPECT_FALSE(client->writeText("too late", kWrite));
  }
}

TEST(WebSocketClientRead, SecondConcurrentReadIsRefused) {
  FakeWebSocketServer server;
  std::promise<void> pinged;
  WebSocketOptions options;
  options.onPing = [&](std::string_view) { pinged.set_value(); };
  auto client = mustConnect(server.url("/"), options);
  ASSERT_NE(client, nullptr);
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  auto reader = std::async(std::launch::async, [&] { return client->read(); });
  // A ping is handled only while a read() runs: once reported, the first reader is inside.
  conn->pushPing();
  ASSERT_EQ(pinged.get_future().wait_for(kPatience), std::future_status::ready);
  auto second = client->read();
  ASSERT_FALSE(second);
  conn->pushText("for the first");
  auto first = reader.get();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "for the first");
}

// ---- writing and closing ---------------------------------------------------------------------

TEST(WebSocketClientWrite, ConcurrentWritersWhileReading) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 150;
  FakeWebSocketServer server;
  WsScript echo = WsScript::accept();
  echo.onMessage = [](FakeWsConnection& c, const test::WsReceived& m) { c.pushText(m.data); };
  server.setDefaultScript(echo);
  auto client = mustConnect(server.url("/"));
  ASSERT_NE(client, nullptr);

  auto messageFor = [](int writer, int i) {
    std::string head = std::to_string(writer) + ":" + std::to_string(i) + ":";
    std::size_t size = i % 25 == 0 ? 200 * 1024 : 10 + i % 300;  // some large enough to be sent piecewise
    return head + std::string(size, static_cast<char>('a' + writer));
  };
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    for (int i = 0; i < kWriters * kPerWriter; ++i) {
      auto m = client->read();
      if (!m) break;
      got.push_back(std::move(*m));
    }
    return got;
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (!client->writeText(messageFor(w, i), kWrite)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);

  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->waitForMessage(kWriters * kPerWriter - 1, kPatience));
  auto checkStream = [&](const std::vector<std::string>& stream) {
    ASSERT_EQ(stream.size(), static_cast<std::size_t>(kWriters * kPerWriter));
    std::map<int, int> next;
    for (const auto& m : stream) {
      int writer = std::stoi(m.substr(0, m.find(':')));
      int i = std::stoi(m.substr(m.find(':') + 1));
      ASSERT_EQ(i, next[writer]) << "writer " << writer << " out of order";
      ASSERT_TRUE(m == messageFor(writer, i)) << "message " << writer << ":" << i << " damaged";
      ++next[writer];
    }
  };
  std::vector<std::string> atServer;
  for (const auto& m : conn->messages()) {
    EXPECT_FALSE(m.binary);
    atServer.push_back(m.data);
  }
  checkStream(atServer);
  checkStream(reader.get());
}

TEST(WebSocketClientWrite, TimeLimitWhenThePeerStopsReading) {
  FakeWebSocketServer server;
  WsScript deaf = WsScript::accept();
  deaf.readMessages = false;
  server.setDefaultScript(deaf);
  auto client = mustConnect(server.url("/"));
  ASSERT_NE(client, nullptr);
  // Far more than the socket buffers of both ends hold.
  auto stuck = client->writeText(std::string(64 * 1024 * 1024, 'x'), 300ms);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(is(stuck.error(), errWsWriteTimeout)) << stuck.error().text();
  // Partly sent: the stream can no longer be framed, so the connection is over.
  auto next = client->writeText("next", kWrite);
  ASSERT_FALSE(next);
  EXPECT_TRUE(is(next.error(), errWsWriteTimeout));
}

TEST(WebSocketClientWrite, CloseSendsTheCodeAndEndsTheConnection) {
  FakeWebSocketServer server;
  auto client = mustConnect(server.url("/"));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->writeText("bye soon", kWrite));
  auto closed = client->close(4000, "logging out", kWrite);
  ASSERT_TRUE(closed) << closed.error().text();
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->waitForEnd(kPatience));
  EXPECT_EQ(conn->clientCloseCode(), 4000);
  ASSERT_EQ(conn->messages().size(), 1u);  // the write queued before the close went out first
  EXPECT_EQ(client->closeCode(), 4000);     // the server echoes the code
  auto read = client->read();
  ASSERT_FALSE(read);
  EXPECT_TRUE(is(read.error(), errWsClosed));
  auto write = client->writeText("after", kWrite);
  ASSERT_FALSE(write);
  EXPECT_TRUE(is(write.error(), errWsClosed));
  EXPECT_TRUE(client->close(1000, "", kWrite));  // already closed: nothing to do

  for (std::uint16_t bad : {0, 999, 1005, 1006, 1015, 2999, 5000}) {
    EXPECT_FALSE(client->close(bad, "", kWrite)) << bad;
  }
  EXPECT_FALSE(client->close(1000, std::string(124, 'r'), kWrite));
}

// ---- ending from outside -----------------------------------------------------------------

// Starts a read() on another thread and returns once it is surely waiting inside.
std::future<Result<std::string>> readInBackground(WebSocketClient& client, FakeWebSocketServer& server,
                                                  std::promise<void>& pinged) {
  auto reader = std::async(std::launch::async, [&client] { return client.read(); });
  auto conn = server.waitForConnection(server.connectionCount() - 1, kPatience);
  if (conn) conn->pushPing();
  EXPECT_EQ(pinged.get_future().wait_for(kPatience), std::future_status::ready);
  return reader;
}

WebSocketOptions signalOnPing(std::promise<void>& pinged) {
  WebSocketOptions options;
  options.onPing = [&pinged](std::string_view) { pinged.set_value(); };
  return options;
}

TEST(WebSocketClientEnd, AbortUnblocksReadAtOnce) {
  FakeWebSocketServer server;
  std::promise<void> pinged;
  auto client = mustConnect(server.url("/"), signalOnPing(pinged));
  ASSERT_NE(client, nullptr);
  auto reader = readInBackground(*client, server, pinged);
  client->abort();
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  auto result = reader.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), errWsAborted)) << result.error().text();
  auto write = client->writeText("x", kWrite);
  ASSERT_FALSE(write);
  EXPECT_TRUE(is(write.error(), errWsAborted));
  client->abort();  // again: nothing happens
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->waitForEnd(kPatience));
  EXPECT_EQ(conn->clientCloseCode(), std::nullopt);  // no close frame
}

TEST(WebSocketClientEnd, CancellingTheConnectContextEndsAttemptAndConnection) {
  FakeWebSocketServer server;
  server.queueScript(WsScript::stall());

  // During the handshake (whose own limit is far away).
  Context attempt = Context::background().withCancel();
  auto canceller = std::async(std::launch::async, [&] {
    server.waitForConnection(0, kPatience);
    attempt.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto client = WebSocketClient::connect(attempt, server.url("/"), {});
  canceller.get();
  ASSERT_FALSE(client);
  EXPECT_TRUE(is(client.error(), errCanceled)) << client.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);

  // Already over before the call.
  auto late = WebSocketClient::connect(attempt, server.url("/"), {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), errCanceled));

  // While reading.
  Context live = Context::background().withCancel();
  std::promise<void> pinged;
  auto connected = WebSocketClient::connect(live, server.url("/"), signalOnPing(pinged));
  ASSERT_TRUE(connected) << connected.error().text();
  auto reader = readInBackground(**connected, server, pinged);
  live.cancel();
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  auto result = reader.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), errCanceled)) << result.error().text();

  // A deadline ends the connection the same way.
  Context shortLived = Context::background().withTimeout(300ms);
  auto timed = WebSocketClient::connect(shortLived, server.url("/"), {});
  ASSERT_TRUE(timed) << timed.error().text();
  auto ended = (*timed)->read();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is(ended.error(), errDeadlineExceeded)) << ended.error().text();
}

TEST(WebSocketClientEnd, DestroyingMidReadClosesPolitelyAndJoins) {
  FakeWebSocketServer server;
  auto threadsBefore = settledThreadCount();
  std::promise<void> pinged;
  auto client = mustConnect(server.url("/"), signalOnPing(pinged));
  ASSERT_NE(client, nullptr);
  auto reader = readInBackground(*client, server, pinged);
  client.reset();
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  auto result = reader.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), errWsClosed) || is(result.error(), errWsAborted)) << result.error().text();
  EXPECT_LE(settledThreadCount(threadsBefore), threadsBefore);
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->waitForEnd(kPatience));
  EXPECT_EQ(conn->clientCloseCode(), 1000);
}

TEST(WebSocketClientEnd, FailedConnectLeavesNoThread) {
  FakeWebSocketServer server;
  server.setDefaultScript(WsScript::refuse(403));
  auto before = settledThreadCount();
  for (int i = 0; i < 3; ++i) {
    auto client = connectTo(server.url("/"));
    EXPECT_FALSE(client);
  }
  EXPECT_LE(settledThreadCount(before), before);
}

}  // namespace
}  // namespace mervik
