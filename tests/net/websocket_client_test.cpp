/*
 * Runs the WebSocket client against servers in the same process and checks its handshake, TLS,
 * reading, reading ahead, framing, writing and endings. Most tests queue a script of server
 * actions, connect, and compare what read() returns with the script; the framing tests use a
 * server written on a plain socket that sends exact bytes. Pings serve as markers: a pong at the
 * server, or an onPing call, shows that the client has read that far. Scripts are taken in
 * connection order, so they are set before the connect they are meant for.
 */
#include "net/websocket_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/detail/websocket_read_ahead.hpp"
#include "net/loopback_socket.hpp"
#include "support/fake_websocket_server.hpp"
#include "support/test_certificate.hpp"
#include "util/base64.hpp"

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

// `response` is filled for a refused upgrade too, when there is no client object to ask for the
// server's answer.
ClientResult connectTo(const std::string& url, const WebSocketOptions& options = {},
                       HandshakeResponse* response = nullptr) {
  return WebSocketClient::connect(Context::background(), url, options, response);
}

std::unique_ptr<WebSocketClient> mustConnect(const std::string& url, const WebSocketOptions& options = {}) {
  auto client = connectTo(url, options);
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. A
  // failure therefore comes back as nullptr, and callers check for that before using the client.
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text());
  return client ? std::move(*client) : nullptr;
}

// A listening TCP socket nobody ever accepts from: the kernel completes the connection, then
// nothing is ever said.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel choose a free one; getsockname() below reads it
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The calls run from left to right and stop at the first failure. `len` goes into
    // getsockname() as the room available and comes back as the size used.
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
    // The same steps as in SilentListener but without listen(), and that is what makes the kernel
    // refuse a connection to this port.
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

// Linux lists one entry here for each thread of the process, the calling one included, so the
// result is at least 1.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once threads that are ending have left /proc (a joined thread may linger
// there for a moment): it has stopped changing, or dropped to `atMost`.
std::size_t settledThreadCount(std::size_t atMost = 0) {
  // There are two ways to stop. With atMost 0, two equal readings 20 ms apart are enough. With a
  // target, a steady but higher count is not accepted: readings of 4, 4, 3 with atMost 3 return 3,
  // where the first way would have returned 4. After 100 rounds, about two seconds, the last
  // reading is returned and the caller's comparison decides.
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
  // The first check compares the name letter for letter. The second looks the name up without
  // regard to case, so a copy sent in another spelling would be noticed as well.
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
  // The client keeps the same answer for later use, so a caller need not pass `response` to see
  // it.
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
  // Queued in table order, so the connect for a row in the loop below meets the script made from
  // that row.
  for (const auto& c : cases) server.queueScript(WsScript::refuse(c.status, c.body, c.headers));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HandshakeResponse response;
    auto client = connectTo(server.url("/ws"), {}, &response);
    ASSERT_FALSE(client);
    EXPECT_TRUE(is(client.error(), errWsHandshakeRefused)) << client.error().text();
    EXPECT_NE(client.error().text().find(std::to_string(c.status)), std::string::npos) << client.error().text();
    EXPECT_EQ(response.status, c.status);
    // substr() leaves a body within kMaxBody whole and cuts a longer one, so the same line covers
    // the short bodies and the 10000-byte one.
    EXPECT_EQ(response.body, c.body.substr(0, HandshakeResponse::kMaxBody));
    for (const auto& h : c.headers) EXPECT_EQ(response.headers.get(h.name), h.value) << h.name;
  }
}

TEST(WebSocketClientHandshake, TimeLimitEndsASilentPeer) {
  FakeWebSocketServer stalling;
  stalling.setDefaultScript(WsScript::stall());
  // The TCP connect succeeds here through the kernel's backlog, so what the client waits for is
  // the answer to its TLS hello.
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
    // A little under the 300 ms given, to leave room for timer rounding. Together with the upper
    // bound it shows that the wait was neither skipped nor replaced by the default.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);  // far below the 8 s default: the limit given was used
    // Zero tells a caller that no answer came, as opposed to a refusal with a status.
    EXPECT_EQ(response.status, 0);
  }
}

// A server that answers the upgrade one byte at a time (a slow loris) cannot hold the client
// past its handshake limit: the limit covers the whole answer, not each read.
TEST(WebSocketClientHandshake, TheLimitCoversAnAnswerTrickledByteByByte) {
  test::LoopbackListener listener;
  ASSERT_TRUE(listener.valid());
  std::atomic<bool> stop{false};
  std::thread server([&] {
    auto peer = listener.accept(5s);
    if (!peer.valid()) return;
    std::string request;
    if (!peer.readUntilContains(request, "\r\n\r\n", 5s)) return;
    // A head that would take 30 s to arrive.
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nX-Slow: " + std::string(1500, 'a');
    for (char c : head) {
      if (stop || !peer.send(std::string(1, c))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  WebSocketOptions options;
  options.handshakeTimeout = 300ms;
  auto client = connectTo("ws://127.0.0.1:" + std::to_string(listener.port()) + "/ws", options);
  // The thread is told to stop and joined before the first ASSERT. A failed ASSERT returns from
  // the test, and destroying a thread that is still joinable would end the process.
  stop = true;
  server.join();
  ASSERT_FALSE(client);
  EXPECT_TRUE(is(client.error(), errWsHandshakeTimeout)) << client.error().text();
}

TEST(WebSocketClientHandshake, ConnectFailuresAndBadInput) {
  // Holding the port bound keeps the refusal reliable while the test runs.
  RefusingPort closedPort;
  auto refused = connectTo("ws://127.0.0.1:" + std::to_string(closedPort.port()) + "/ws");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), errWsConnectFailed)) << refused.error().text();

  // A peer that does not speak TLS: it hangs up on the client's hello.
  FakeWebSocketServer server;
  auto noTls = connectTo("wss://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(noTls);
  EXPECT_TRUE(is(noTls.error(), errWsConnectFailed)) << noTls.error().text();

  // These URLs are bad input, so the error must differ from a failed connect, which a caller might
  // want to try again. Among them are a port above 65535, port 0, a user and password, and a
  // fragment.
  for (const char* url : {"http://127.0.0.1/ws", "ws://", "ws://user:pw@127.0.0.1/", "ws://127.0.0.1/#frag",
                          "ws://127.0.0.1:99999/", "ws://127.0.0.1:0/", "not a url"}) {
    auto bad = connectTo(url);
    ASSERT_FALSE(bad) << url;
    EXPECT_FALSE(is(bad.error(), errWsConnectFailed)) << url;
    EXPECT_FALSE(bad.error().text().empty());
  }
  // An invalid name, an empty one, and a value whose line break would put a second header into the
  // request.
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
  // The server's own certificate is given as the root, which makes it verifiable for this client
  // alone.
  trusted.trustedRootsPem = cert.certPem;
  // The certificate has to match both the address and the host name, since verification covers the
  // host as well as the chain.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto client = mustConnect("wss://" + host + ":" + std::to_string(server.port()) + "/secure", trusted);
    ASSERT_NE(client, nullptr);
    auto message = client->read();
    ASSERT_TRUE(message) << message.error().text();
    EXPECT_EQ(*message, "over tls");
  }

  // A freshly made certificate that did not sign the server's. It and the system's roots, used
  // when no root is given, must both lead to the verification error.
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
  // Roots that can't be parsed are a mistake in the options, and the error must not blame the
  // server's certificate for it.
  EXPECT_FALSE(is(client.error(), errWsTlsVerification));
}

// ---- reading ---------------------------------------------------------------------------------

TEST(WebSocketClientRead, DeliversWholeMessagesOfAnyKindAndSize) {
  // The length is given because the literal starts with a zero byte and would otherwise end there:
  // 4 bytes and the 8 of " payload".
  std::string binary("\x00\x01\xff\xfe payload", 12);
  std::string large(3 * 1024 * 1024 + 17, 'L');
  // Scatters other letters through the message at a step that is no power of two. Pieces that were
  // swapped or shifted would then differ from the original, which a run of one letter could hide.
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

TEST(WebSocketClientRead, MessagesOfChangingSizesStayApart) {
  // Message buffers are reused between messages: long after short and short after long, on
  // both sides of the largest size that is reused, must each arrive as sent.
  const std::vector<std::size_t> sizes = {5000, 1, 16 * 1024, 16 * 1024 + 1, 200, 12000, 3, 0, 70000, 15, 9000, 2};
  std::vector<std::string> sent;
  std::vector<WsAction> actions;
  // Twelve sizes in three rounds make 36 messages. The letter follows the running number and not
  // the size, so the same size comes back with another letter in the next round.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string text(sizes[i], static_cast<char>('a' + (sent.size() % 26)));
      // The last byte is a capital, so a message cut short or one with an older tail behind it is
      // noticed. The first message is 4999 times "a" and then "A", the second just "B".
      if (!text.empty()) text.back() = static_cast<char>('A' + (sent.size() % 26));
      // Even numbers go as text and odd ones as binary, so that both kinds follow each other in
      // the reused buffers. The string is moved into `sent` only after the action has been made
      // from it.
      actions.push_back(sent.size() % 2 == 0 ? WsAction::text(text) : WsAction::binary(text));
      sent.push_back(std::move(text));
    }
  }
  FakeWebSocketServer server;
  server.setDefaultScript(WsScript::accept(actions));
  auto client = mustConnect(server.url("/"));
  ASSERT_NE(client, nullptr);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto message = client->read();
    ASSERT_TRUE(message) << "message " << i << ": " << message.error().text();
    EXPECT_EQ(message->size(), sent[i].size()) << "message " << i;
    EXPECT_TRUE(*message == sent[i]) << "message " << i;
  }
}

TEST(WebSocketClientRead, BinaryAsTextRepairsOnlyBinaryMessages) {
  // A large binary frame is read straight into the message: the repair covers that path too.
  std::string largeBroken(64 * 1024, 'b');
  largeBroken[40000] = '\xff';
  // The one bad byte becomes the three bytes of U+FFFD, so the repaired message is two bytes
  // longer than the one sent; the rest continues from byte 40001.
  std::string largeRepaired = largeBroken.substr(0, 40000) + "\xEF\xBF\xBD" + largeBroken.substr(40001);
  const std::string text = "\xD0\x9F\xD1\x80\xD0\xB8";  // well-formed Cyrillic
  for (bool asText : {false, true}) {
    SCOPED_TRACE(asText ? "binaryAsText" : "raw");
    FakeWebSocketServer server;
    // The first message ends in the middle of a character, the second has its fault deep inside,
    // and the last two are well formed and must come out the same in both modes.
    server.setDefaultScript(WsScript::accept({WsAction::binary("ok\xC3"), WsAction::binary(largeBroken),
                                              WsAction::text(text), WsAction::binary("\xF0\x9F\x98\x80")}));
    WebSocketOptions options;
    options.binaryAsText = asText;
    auto client = mustConnect(server.url("/"), options);
    ASSERT_NE(client, nullptr);
    const std::vector<std::string> expected =
        asText ? std::vector<std::string>{"ok\xEF\xBF\xBD", largeRepaired, text, "\xF0\x9F\x98\x80"}
               : std::vector<std::string>{"ok\xC3", largeBroken, text, "\xF0\x9F\x98\x80"};
    for (const std::string& want : expected) {
      auto message = client->read();
      ASSERT_TRUE(message) << message.error().text();
      EXPECT_TRUE(*message == want);
    }
  }
}

TEST(WebSocketClientRead, MessageSizeLimit) {
  FakeWebSocketServer server;
  server.setDefaultScript(WsScript::accept({WsAction::text(std::string(1024, 'a')), WsAction::text(std::string(1025, 'b'))}));
  WebSocketOptions options;
  // The limit is inclusive: the message of 1024 bytes is delivered and the one of 1025 ends the
  // connection.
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
  // Ten pings 100 ms apart keep the line without a message for about a second, over three times
  // the read timeout below. The read can only succeed if each ping starts the timeout afresh.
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
  // The timeout ends the whole connection and not just that one read, so writing fails from then
  // on.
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
    // The payload arrives as a view; a copy is stored so that nothing depends on that view after
    // the callback has returned.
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
  // The pong must carry the payload of the ping it answers.
  EXPECT_EQ(conn->pongs(), std::vector<std::string>{"are you there"});
}

TEST(WebSocketClientRead, OwnPingGetsAPong) {
  FakeWebSocketServer server;
  std::promise<std::string> pong;
  WebSocketOptions options;
  // A promise can be set once, so this test allows for a single pong. Taking the future later is
  // fine, as a value set before that is kept.
  options.onPong = [&](std::string_view payload) { pong.set_value(std::string(payload)); };
  auto client = mustConnect(server.url("/"), options);
  ASSERT_NE(client, nullptr);
  // The pong is noticed only if the client is reading, and no message is on its way, so a read()
  // waits on another thread until the server sends "end".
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
  // A control frame carries at most 125 bytes of payload, so 126 must be refused.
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
  // A message comes before the ending in each script, which shows that the connection worked and
  // that the ending is reported by the read() after it.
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
    // A close by the server gives its code and reason through the client, and the code also
    // appears in the error's text. The other endings leave closeCode() at 0.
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
  // Sent after the second read() has already been refused, so the message can only go to the first
  // reader.
  conn->pushText("for the first");
  auto first = reader.get();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "for the first");
}

TEST(WebSocketClientTls, EchoAndCloseOverTls) {
  auto cert = test::makeTestCertificate();
  FakeWebSocketServerOptions serverOptions;
  serverOptions.tls = cert;
  FakeWebSocketServer server(serverOptions);
  WsScript echo = WsScript::accept();
  // Sends each message back as text, so a single pass covers both directions over TLS.
  echo.onMessage = [](FakeWsConnection& c, const test::WsReceived& m) { c.pushText(m.data); };
  server.setDefaultScript(echo);
  WebSocketOptions options;
  options.trustedRootsPem = cert.certPem;
  auto client = mustConnect("wss://127.0.0.1:" + std::to_string(server.port()) + "/", options);
  ASSERT_NE(client, nullptr);
  const std::string large(300 * 1024, 'T');  // several TLS records, read straight into the message
  for (const std::string& text : {std::string("small"), large}) {
    ASSERT_TRUE(client->writeText(text, kWrite));
    auto back = client->read();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == text);
  }
  ASSERT_TRUE(client->close(1000, "done", kWrite));
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->waitForEnd(kPatience));
  EXPECT_EQ(conn->clientCloseCode(), 1000);
  // The code reported here comes from the server's answering close frame, so close() has gone
  // through the whole closing handshake.
  EXPECT_EQ(client->closeCode(), 1000);
}

// ---- reading ahead -----------------------------------------------------------------------

TEST(WebSocketClientReadAhead, ReadsOnBetweenCallsUntilTheQueueIsFull) {
  // A ping tells how far the client has read: it is answered only once the frames before it
  // have been taken off the socket.
  struct Case {
    const char* name;
    std::vector<WsAction> before;  // what the server sends before its ping
    bool fillsTheQueue;
  };
  std::vector<WsAction> manySmall;
  // With 24 messages over the limit the queue stays full even after the first read() has taken one
  // out, so the ping at the end remains out of reach.
  for (std::size_t i = 0; i < detail::WsReadAhead::kMaxMessages + 24; ++i) {
    manySmall.push_back(WsAction::text("small " + std::to_string(i)));
  }
  std::vector<WsAction> fewLarge;
  // Three messages are far below the limit on their number; it is the 3 MiB they hold together
  // that has to stop the reading.
  for (int i = 0; i < 3; ++i) fewLarge.push_back(WsAction::binary(std::string(1024 * 1024, static_cast<char>('A' + i))));
  const std::vector<Case> cases = {
      {"a message and a ping", {WsAction::text("first")}, false},
      {"more messages than the queue holds", manySmall, true},
      {"more bytes than the queue holds", fewLarge, true},
  };
  FakeWebSocketServer server;
  for (const auto& c : cases) {
    std::vector<WsAction> actions = c.before;
    // The ping stands behind the messages, so its pong proves that they have been taken off the
    // socket.
    actions.push_back(WsAction::ping("reached"));
    server.queueScript(WsScript::accept(actions));
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    auto client = mustConnect(server.url("/"));
    ASSERT_NE(client, nullptr);
    auto conn = server.waitForConnection(k, kPatience);
    ASSERT_NE(conn, nullptr);
    std::vector<std::string> got;
    auto first = client->read();  // reading begins with the first read()
    ASSERT_TRUE(first) << first.error().text();
    got.push_back(std::move(*first));
    if (c.fillsTheQueue) {
      // The client stops reading once the queue is full; the ping waits in the socket.
      EXPECT_FALSE(conn->waitForPongs(1, 300ms));
    } else {
      // Nobody calls read(), yet the ping behind the message is read and answered.
      EXPECT_TRUE(conn->waitForPongs(1, kPatience));
    }
    // Taking the messages lets the reading go on, in order and intact.
    while (got.size() < c.before.size()) {
      auto m = client->read();
      ASSERT_TRUE(m) << m.error().text();
      got.push_back(std::move(*m));
    }
    // With the messages taken out there is room again, the client reads on, and the ping that had
    // waited is answered.
    EXPECT_TRUE(conn->waitForPongs(1, kPatience));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.before[i].payload) << "message " << i;
  }
}

TEST(WebSocketClientReadAhead, DeadlineCountsOnlyWhileReadWaits) {
  FakeWebSocketServer server;
  // "two" is sent right behind "one" but not asked for until after the pause.
  server.setDefaultScript(WsScript::accept({WsAction::text("one"), WsAction::text("two")}));
  WebSocketOptions options;
  options.readTimeout = 300ms;
  auto client = mustConnect(server.url("/"), options);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->read());
  // Longer than the deadline without a read(): the message read ahead meanwhile is still there,
  // and the next wait gets the whole deadline again.
  std::this_thread::sleep_for(500ms);
  auto two = client->read();
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(*two, "two");
  auto started = std::chrono::steady_clock::now();
  auto silent = client->read();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(is(silent.error(), errWsReadTimeout)) << silent.error().text();
  // Nearly the whole deadline must have passed since this read() began. Were it counted from the
  // arrival of "two", which was during the pause, it would have run out at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST(WebSocketClientReadAhead, MessagesBeforeTheEndAreStillDelivered) {
  FakeWebSocketServer server;
  server.queueScript(WsScript::accept({WsAction::text("a"), WsAction::text("b"), WsAction::close(4002, "later")}));
  // The ping behind "b" tells the test when "b" has reached the client's queue; aborting earlier
  // would not show that a queued message is dropped.
  server.queueScript(WsScript::accept({WsAction::text("a"), WsAction::text("b"), WsAction::ping("behind b")}));
  // Ended by the server: what was read first still comes out, then the end.
  auto client = mustConnect(server.url("/"));
  ASSERT_NE(client, nullptr);
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(client->read());
  ASSERT_TRUE(conn->waitForEnd(kPatience));  // the close handshake is over: "b" waits in the queue
  auto b = client->read();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, "b");
  auto end = client->read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), errWsClosed)) << end.error().text();
  EXPECT_EQ(client->closeCode(), 4002);

  // Ended from this side: the queue is dropped.
  auto aborted = mustConnect(server.url("/"));
  ASSERT_NE(aborted, nullptr);
  ASSERT_TRUE(aborted->read());
  auto second = server.waitForConnection(1, kPatience);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->waitForPongs(1, kPatience));  // "b" has been read ahead
  aborted->abort();
  auto after = aborted->read();
  ASSERT_FALSE(after);
  EXPECT_TRUE(is(after.error(), errWsAborted)) << after.error().text();
}

// ---- framing -------------------------------------------------------------------------------

// A server frame (never masked) with the header bits given: FIN, RSV and opcode in `first`.
std::string serverFrame(unsigned char first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  std::size_t n = payload.size();
  // The second byte holds lengths up to 125 itself. The value 126 announces two length bytes, high
  // byte first, so 40000 is written as 126, 0x9C, 0x40. The payload is not checked against the
  // opcode, which lets the tests build frames that break the rules.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    // Eight bytes from the highest down: 200 KiB, or 204800, gives four zero bytes and then 00 03
    // 20 00.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

// 0x80 is the FIN bit and the low four bits are the opcode, 1 for text. Without FIN the message
// stays open until a continuation() that has it.
std::string textFrame(std::string_view payload, bool fin = true) { return serverFrame(fin ? 0x81 : 0x01, payload); }
std::string continuation(std::string_view payload, bool fin = true) { return serverFrame(fin ? 0x80 : 0x00, payload); }
std::string closeFrame(std::uint16_t code, std::string_view reason = "") {
  // The code goes first, high byte before low: 4001 is 0x0FA1 and becomes 0F A1. The braces make a
  // string of these two characters.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return serverFrame(0x88, payload + std::string(reason));
}

struct ClientFrame {
  unsigned char first = 0;  // FIN, RSV, opcode
  bool masked = false;
  std::string payload;  // unmasked
};

// A WebSocket server written out by hand on a plain socket, for frames the Beast-based fake
// server would never send: it answers the upgrade and then sends exactly the bytes it is given.
class RawWsServer {
 public:
  // Usable before serve(), because the listener is created together with the object.
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

  // Accepts one connection and answers its upgrade with `afterAnswer` in the same send, so the
  // client finds frames already behind the answer. On its own thread: connect() waits for it.
  std::future<bool> serve(std::string afterAnswer) {
    // The task writes socket_ from another thread, so the future has to be waited for before
    // send() or nextFrame() is called, and the object has to stay alive until then.
    return std::async(std::launch::async, [this, afterAnswer = std::move(afterAnswer)] {
      socket_ = listener_.accept(kPatience);
      std::string request;
      if (!socket_.valid() || !socket_.readUntilContains(request, "\r\n\r\n", kPatience)) return false;
      std::string key;
      std::istringstream lines(request);
      for (std::string line; std::getline(lines, line);) {
        // The header's name with its colon and space has 19 characters. getline() removes the line
        // feed but leaves the carriage return, so the key runs from position 19 up to that.
        if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19, line.find('\r') - 19);
      }
      unsigned char digest[SHA_DIGEST_LENGTH];
      // RFC 6455 fixes this text: the accept value is the Base64 form of the SHA-1 over the key
      // followed by it. A client refuses the upgrade when the value does not match its key.
      std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           base64Encode(ByteView(digest, sizeof digest)) + "\r\n\r\n";
      return socket_.send(answer + afterAnswer);
    });
  }

  bool send(std::string_view bytes) { return socket_.send(bytes); }

  // The next frame the client sends.
  std::optional<ClientFrame> nextFrame() {
    auto header = take(2);
    if (!header) return std::nullopt;
    // The two bytes read so far hold FIN, RSV and opcode in the first, and the mask bit with a
    // 7-bit length in the second.
    ClientFrame frame;
    frame.first = static_cast<unsigned char>((*header)[0]);
    frame.masked = ((*header)[1] & 0x80) != 0;
    std::uint64_t length = (*header)[1] & 0x7F;
    if (length >= 126) {
      // 126 stands for a length in the next 2 bytes and 127 for one in the next 8.
      auto extended = take(length == 126 ? 2 : 8);
      if (!extended) return std::nullopt;
      length = 0;
      // Builds the number from the high byte down, so 01 00 gives 256. The cast matters: a plain
      // char above 0x7F may be negative and would spoil the higher bits.
      for (char c : *extended) length = (length << 8) | static_cast<unsigned char>(c);
    }
    // A frame without a mask gets one of four zeros, so that the XOR below leaves its payload as
    // it was. The mask must be taken before the payload because it comes first on the wire.
    auto mask = frame.masked ? take(4) : std::optional<std::string>(std::string(4, '\0'));
    auto payload = take(length);
    if (!mask || !payload) return std::nullopt;
    for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= (*mask)[i % 4];
    frame.payload = std::move(*payload);
    return frame;
  }

  // The code of the next close frame the client sends (frames before it are skipped).
  std::optional<std::uint16_t> closeCode() {
    for (;;) {
      auto frame = nextFrame();
      if (!frame) return std::nullopt;
      // Opcode 8 is the close frame; what comes before it, such as a pong, is read and dropped.
      if ((frame->first & 0x0F) != 0x8) continue;
      // A close frame may lawfully carry no code. That gives 0, while nullopt means that no close
      // frame arrived.
      if (frame->payload.size() < 2) return 0;
      return static_cast<std::uint16_t>((static_cast<unsigned char>(frame->payload[0]) << 8) |
                                        static_cast<unsigned char>(frame->payload[1]));
    }
  }

 private:
  std::optional<std::string> take(std::size_t n) {
    // Waits until n bytes have gathered. One read from the socket may bring more than that, for
    // example a pong together with the close frame after it, so the rest stays in received_ for
    // the next call.
    if (!socket_.readUntil(received_, kPatience, [n](const std::string& s) { return s.size() >= n; })) {
      return std::nullopt;
    }
    std::string out = received_.substr(0, n);
    received_.erase(0, n);
    return out;
  }

  test::LoopbackListener listener_;
  test::LoopbackSocket socket_;
  std::string received_;
};

TEST(WebSocketClientFrames, FragmentsControlFramesAndLengthForms) {
  const std::string large(200 * 1024, 'L');  // beyond what one read takes, with a 64-bit length
  const std::string medium(40000, 'm');  // a 16-bit length
  // The ping stands between fragments, where control frames are allowed, and must neither end nor
  // change the message around it. The split letters mean that UTF-8 can be judged only across
  // fragments.
  std::string stream = textFrame("frag", false) + serverFrame(0x89, "between") + continuation("men", false) +
                       continuation("ted") +
                       // "é" split between two fragments, "€" split between three
                       textFrame("caf\xc3", false) + continuation("\xa9 \xe2", false) + continuation("\x82\xac") +
                       serverFrame(0x82, std::string("\x00\xff", 2)) + textFrame("") + textFrame(medium) +
                       textFrame(large) + serverFrame(0x8A, "unasked pong") + closeFrame(4001, "bye");
  RawWsServer server;
  std::mutex mu;
  std::vector<std::string> pings;
  std::vector<std::string> pongs;
  WebSocketOptions options;
  options.onPing = [&](std::string_view p) {
    std::lock_guard lock(mu);
    pings.emplace_back(p);
  };
  options.onPong = [&](std::string_view p) {
    std::lock_guard lock(mu);
    pongs.emplace_back(p);
  };
  auto served = server.serve(stream);
  auto client = mustConnect(server.url(), options);
  ASSERT_NE(client, nullptr);
  // Waited for before the server's socket is used further down, as the accepting task sets that
  // socket on its own thread.
  ASSERT_TRUE(served.get());
  for (const std::string& expected :
       {std::string("fragmented"), std::string("café €"), std::string("\x00\xff", 2), std::string(), medium, large}) {
    auto m = client->read();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->size(), expected.size());
    EXPECT_TRUE(*m == expected);
  }
  auto end = client->read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), errWsClosed)) << end.error().text();
  EXPECT_EQ(client->closeCode(), 4001);
  EXPECT_EQ(client->closeReason(), "bye");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pings, std::vector<std::string>{"between"});
    EXPECT_EQ(pongs, std::vector<std::string>{"unasked pong"});
  }
  // The ping was answered with its payload, and the close frame with its code; every frame masked.
  auto pong = server.nextFrame();
  ASSERT_TRUE(pong);
  // 0x8A is FIN with the pong opcode.
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, "between");
  // Directly behind the pong, so the unasked pong from the server was given no answer.
  auto close = server.nextFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x88);
  EXPECT_TRUE(close->masked);
  EXPECT_EQ(close->payload.substr(0, 2), std::string("\x0f\xa1", 2));  // 4001
}

TEST(WebSocketClientFrames, BrokenFramesEndTheConnectionWithAReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const Error* expected;
    // 1002 stands for a breach of the protocol, 1007 for text that is not valid UTF-8, and 1009
    // for a message that is too big.
    std::uint16_t closeCode;  // the client's close frame
  };
  // Frames with zero bytes inside are given with their length. In the masked frame 0x60 and the
  // mask's first byte 0x01 make "a", so the mask is its only fault: a server must not mask. The
  // frame with the overlong length has the right size, 5, but spends two extra bytes on it.
  const std::vector<Case> cases = {
      {"reserved bit", serverFrame(0xC1, "x"), &errWsProtocol, 1002},
      {"reserved opcode", serverFrame(0x83, "x"), &errWsProtocol, 1002},
      {"masked frame", std::string("\x81\x81\x01\x02\x03\x04\x60", 7), &errWsProtocol, 1002},
      {"fragmented ping", serverFrame(0x09, "p"), &errWsProtocol, 1002},
      {"long ping", serverFrame(0x89, std::string(126, 'p')), &errWsProtocol, 1002},
      {"length not in shortest form", std::string("\x81\x7e\x00\x05hello", 9), &errWsProtocol, 1002},
      {"continuation without a message", continuation("x"), &errWsProtocol, 1002},
      {"message inside a message", textFrame("a", false) + textFrame("b"), &errWsProtocol, 1002},
      {"close frame of one byte", serverFrame(0x88, "\x03"), &errWsProtocol, 1002},
      {"close code 1005", closeFrame(1005), &errWsProtocol, 1002},
      {"close code 2999", closeFrame(2999), &errWsProtocol, 1002},
      {"close reason not UTF-8", closeFrame(1000, "\xc3("), &errWsProtocol, 1002},
      {"text not UTF-8 across fragments", textFrame("ok \xc3", false) + continuation("("), &errWsProtocol, 1007},
      {"text ending inside a character", textFrame("ok \xe2\x82"), &errWsProtocol, 1007},
      {"surrogate in UTF-8", textFrame("\xed\xa0\x80"), &errWsProtocol, 1007},
      {"message over the limit in fragments", textFrame(std::string(600, 'a'), false) + continuation(std::string(600, 'b')),
       &errWsMessageTooLarge, 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWsServer server;
    WebSocketOptions options;
    // Either fragment of 600 bytes in the last row fits by itself. Only their sum of 1200 is over,
    // so the limit must be applied to the message and not to the frame.
    options.maxMessageSize = 1000;
    // The good message is sent together with the bad bytes. It must still be delivered, and the
    // failure must wait for the read() after it.
    auto served = server.serve(textFrame("good") + c.bytes);
    auto client = mustConnect(server.url(), options);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(served.get());
    auto good = client->read();
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(*good, "good");
    auto broken = client->read();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(is(broken.error(), *c.expected)) << broken.error().text();
    // Reads the client's frames up to its close frame: the server has to be told the reason as
    // well as the caller.
    EXPECT_EQ(server.closeCode(), c.closeCode);
    EXPECT_FALSE(client->writeText("after", kWrite));
  }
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

  // Makes message i of a writer from those two numbers alone, so the checks below can build it
  // again. The filling letter belongs to the writer, and frames mixed up between threads would put
  // a foreign letter into a message.
  auto messageFor = [](int writer, int i) {
    std::string head = std::to_string(writer) + ":" + std::to_string(i) + ":";
    // Messages 0, 25, 50 and so on up to 125 have 200 KiB, six for each writer; the others stay
    // between 11 and 159 filling bytes.
    std::size_t size = i % 25 == 0 ? 200 * 1024 : 10 + i % 300;  // some large enough to be sent piecewise
    return head + std::string(size, static_cast<char>('a' + writer));
  };
  // Reads while the writers run, because the server echoes what it gets. If nobody took the
  // echoes, they could fill the client's queue and the sockets, and the writes might run out of
  // time. A failed read ends the loop early, and the count in checkStream() then shows it.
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
  // The index counts from 0, so this waits for the last of the 600 messages.
  ASSERT_TRUE(conn->waitForMessage(kWriters * kPerWriter - 1, kPatience));
  auto checkStream = [&](const std::vector<std::string>& stream) {
    ASSERT_EQ(stream.size(), static_cast<std::size_t>(kWriters * kPerWriter));
    // Writers may overtake one another, so order is checked within a writer. operator[] starts a
    // writer it has not met at 0, the number of its first message.
    std::map<int, int> next;
    for (const auto& m : stream) {
      // "2:7:ccc" gives writer 2 and number 7; the second stoi() stops at the colon by itself. The
      // message must then equal messageFor(2, 7), with 17 letters "c".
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
  // The first check covers the way to the server, the second the echoes, so a failure shows in
  // which direction a message was damaged.
  checkStream(atServer);
  checkStream(reader.get());
}

TEST(WebSocketClientWrite, TimeLimitWhenThePeerStopsReading) {
  FakeWebSocketServer server;
  WsScript deaf = WsScript::accept();
  // With nobody reading at the server the buffers on both sides fill up, and the write can't
  // finish.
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
  // The first failure is kept: later writes report the same timeout and not a general error.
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

  // Codes below 1000 and above 4999 are outside the range, 1005, 1006 and 1015 are reserved and
  // must not be sent in a frame, and 2999 is unassigned. The connection is closed already, and a
  // close with a good code has just succeeded, so these calls fail for their arguments alone.
  for (std::uint16_t bad : {0, 999, 1005, 1006, 1015, 2999, 5000}) {
    EXPECT_FALSE(client->close(bad, "", kWrite)) << bad;
  }
  // Of the 125 bytes of a control frame the code takes two, which leaves 123 for the reason; 124
  // is one too many.
  EXPECT_FALSE(client->close(1000, std::string(124, 'r'), kWrite));
}

// ---- ending from outside -----------------------------------------------------------------

// Starts a read() on another thread and returns once it is surely waiting inside.
std::future<Result<std::string>> readInBackground(WebSocketClient& client, FakeWebSocketServer& server,
                                                  std::promise<void>& pinged) {
  auto reader = std::async(std::launch::async, [&client] { return client.read(); });
  // Takes the newest connection, so this has to be called before another client connects to the
  // same server. `pinged` must be the promise that this client's onPing sets, and it serves for
  // one ping, since a promise can't be set twice.
  auto conn = server.waitForConnection(server.connectionCount() - 1, kPatience);
  if (conn) conn->pushPing();
  EXPECT_EQ(pinged.get_future().wait_for(kPatience), std::future_status::ready);
  return reader;
}

WebSocketOptions signalOnPing(std::promise<void>& pinged) {
  WebSocketOptions options;
  // The callback keeps a reference, so the promise has to outlive the client; the tests declare it
  // first for that reason.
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
  // Writes report the abort too, so a writing thread learns the same cause as the reading one.
  auto write = client->writeText("x", kWrite);
  ASSERT_FALSE(write);
  EXPECT_TRUE(is(write.error(), errWsAborted));
  client->abort();  // again: nothing happens
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->waitForEnd(kPatience));
  EXPECT_EQ(conn->clientCloseCode(), std::nullopt);  // no close frame
}

// The close of a reader's connection from another thread: the close frame goes out behind the
// writes already made, the waiting read() ends once the server answers, or once the wait runs
// out when it does not, and cancelling the connect Context meanwhile does not cut it short.
TEST(WebSocketClientEnd, CloseInBackgroundEndsAWaitingRead) {
  struct Case {
    std::string name;
    bool serverAnswers;
  };
  for (const Case& c : {Case{"the server answers", true}, Case{"the server never answers", false}}) {
    SCOPED_TRACE(c.name);
    FakeWebSocketServer server;
    WsScript script = WsScript::accept();
    // A server that does not read messages does not see the close frame either, so no answer comes
    // and the client's own wait has to end the connection.
    script.readMessages = c.serverAnswers;
    server.setDefaultScript(script);
    Context life = Context::background().withCancel();
    std::promise<void> pinged;
    auto connected = WebSocketClient::connect(life, server.url("/"), signalOnPing(pinged));
    ASSERT_TRUE(connected) << connected.error().text();
    auto& client = **connected;
    ASSERT_TRUE(client.writeText("last words", kWrite));
    auto reader = readInBackground(client, server, pinged);
    client.closeInBackground(1000, c.serverAnswers ? kPatience : std::chrono::milliseconds(200));
    // Cancelled straight after the close began. Neither case below accepts errCanceled, so the
    // close has to run its course in spite of it.
    life.cancel();
    ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
    auto result = reader.get();
    ASSERT_FALSE(result);
    auto conn = server.waitForConnection(0, kPatience);
    ASSERT_NE(conn, nullptr);
    if (c.serverAnswers) {
      EXPECT_TRUE(is(result.error(), errWsClosed)) << result.error().text();
      ASSERT_TRUE(conn->waitForEnd(kPatience));
      EXPECT_EQ(conn->clientCloseCode(), std::optional<std::uint16_t>(1000));
      ASSERT_EQ(conn->messages().size(), 1u);
      EXPECT_EQ(conn->messages()[0].data, "last words");
    } else {
      EXPECT_TRUE(is(result.error(), errWsAborted)) << result.error().text();
    }
    client.closeInBackground(1000, kPatience);  // again, after the end: nothing happens
  }
}

TEST(WebSocketClientEnd, CancellingTheConnectContextEndsAttemptAndConnection) {
  FakeWebSocketServer server;
  // Only the first connection stalls; the later ones in this test get the server's default
  // behaviour.
  server.queueScript(WsScript::stall());

  // During the handshake (whose own limit is far away).
  Context attempt = Context::background().withCancel();
  auto canceller = std::async(std::launch::async, [&] {
    // Waits until the server has the connection, so that the cancel falls into the handshake and
    // not before the attempt.
    server.waitForConnection(0, kPatience);
    attempt.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto client = WebSocketClient::connect(attempt, server.url("/"), {});
  canceller.get();
  ASSERT_FALSE(client);
  EXPECT_TRUE(is(client.error(), errCanceled)) << client.error().text();
  // Below the default handshake limit of 8 s, so it was the cancel that ended the attempt.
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
  // The Context given to connect() goes on governing the connection after the handshake, so
  // cancelling it wakes a read() that is waiting.
  live.cancel();
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  auto result = reader.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), errCanceled)) << result.error().text();

  // A deadline ends the connection the same way (long enough for the handshake on a loaded
  // machine).
  Context shortLived = Context::background().withTimeout(2s);
  auto timed = WebSocketClient::connect(shortLived, server.url("/"), {});
  ASSERT_TRUE(timed) << timed.error().text();
  auto ended = (*timed)->read();
  ASSERT_FALSE(ended);
  // A deadline that passes is told apart from a cancel, although both come through the same
  // Context.
  EXPECT_TRUE(is(ended.error(), errDeadlineExceeded)) << ended.error().text();
}

TEST(WebSocketClientEnd, DestroyingMidReadClosesPolitelyAndJoins) {
  FakeWebSocketServer server;
  // Counted with the server already running, so its own threads at this point are part of the
  // base.
  auto threadsBefore = settledThreadCount();
  std::promise<void> pinged;
  auto client = mustConnect(server.url("/"), signalOnPing(pinged));
  ASSERT_NE(client, nullptr);
  auto reader = readInBackground(*client, server, pinged);
  // Destroys the client under a read() that is still waiting; the destructor has to bring that
  // call to its end.
  client.reset();
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  auto result = reader.get();
  ASSERT_FALSE(result);
  // Either error is right. It depends on whether the server's answer to the close or the client's
  // teardown reaches the waiting read() first.
  EXPECT_TRUE(is(result.error(), errWsClosed) || is(result.error(), errWsAborted)) << result.error().text();
  EXPECT_LE(settledThreadCount(threadsBefore), threadsBefore);
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->waitForEnd(kPatience));
  // Unlike abort(), destroying the client still sends a close frame with the normal code.
  EXPECT_EQ(conn->clientCloseCode(), 1000);
}

TEST(WebSocketClientEnd, FailedConnectLeavesNoThread) {
  FakeWebSocketServer server;
  server.setDefaultScript(WsScript::refuse(403));
  // Taken after the server has started. Three refused connects follow, so a thread left behind by
  // a failure would raise the count above this base.
  auto before = settledThreadCount();
  for (int i = 0; i < 3; ++i) {
    auto client = connectTo(server.url("/"));
    EXPECT_FALSE(client);
  }
  EXPECT_LE(settledThreadCount(before), before);
}

}  // namespace
}  // namespace mervik
