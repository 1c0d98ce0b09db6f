// The chat handshake against a fake server on loopback: what the upgrade request carries, TLS
// trust, and how refusals and failures turn into the user's messages.

#include "core/client/connection/dial.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "core/account/device_name.hpp"
#include "core/account/shared_errors.hpp"
#include "support/fake_websocket_server.hpp"
#include "support/test_certificate.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
using test::FakeWebSocketServer;
using test::FakeWebSocketServerOptions;
using test::WsHandshakeRecord;
using test::WsScript;

constexpr auto kPatience = 5s;

// A loopback port that is bound but never listens, so connecting to it is refused and nobody
// else can take it meanwhile.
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
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Result<Dialed> dialTo(const Config& config, const DialRequest& request, const WebSocketOptions& base = {}) {
  return dial(Context::background(), config, request, base);
}

DialRequest plainRequest() { return DialRequest{0ms, "", "session-1", "desktop"}; }

TEST(Dial, UpgradeRequestCarriesTheSessionAsConfigured) {
  struct Case {
    const char* name;
    const char* pathAndQuery;  // of the configured URL
    const char* connectionKey;
    DialRequest request;
    const char* expectQuery;
  };
  const Case cases[] = {
      {"plain", "/ws", "", {0ms, "", "session-1", "desktop"}, "name="},
      {"nickname", "/ws/", "key-1", {0ms, "Аня Ли", "session-2", "desktop"}, "name=%D0%90%D0%BD%D1%8F+%D0%9B%D0%B8"},
      {"just below away", "/ws", "", {119'999ms, "n", "s", "desktop"}, "name=n"},
      {"away", "/ws", "key-2", {180'000ms, "", "s", "desktop"}, "away=1&name="},
      {"configured query kept and sorted", "/ws?z=2&b=x+y&away=0&name=old", "",
       {120'000ms, "n&m", "s", "desktop"}, "away=1&b=x+y&name=n%26m&z=2"},
      {"no device kind", "/chat", "", {0ms, "", "s", ""}, "name="},
  };
  FakeWebSocketServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto dialed = dialTo(Config{server.url(c.pathAndQuery), c.connectionKey, ""}, c.request);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text();
    auto conn = server.waitForConnection(i, kPatience);
    ASSERT_NE(conn, nullptr);
    const WsHandshakeRecord& seen = conn->handshake();

    std::string configuredPath = c.pathAndQuery;
    configuredPath = configuredPath.substr(0, configuredPath.find('?'));
    if (configuredPath.back() == '/') configuredPath.pop_back();
    EXPECT_EQ(seen.path, configuredPath + "/account");
    EXPECT_EQ(seen.query, c.expectQuery);

    const auto& h = seen.headers;
    EXPECT_EQ(h.get("X-Mervik-Session").value_or("<none>"), c.request.accountToken);
    EXPECT_EQ(h.get("X-Mervik-Attachment-Copies").value_or("<none>"), "1");
    EXPECT_EQ(h.get("X-Mervik-Attachment-Checks").value_or("<none>"), "1");
    if (c.request.idle >= 120s) {
      EXPECT_EQ(h.get("X-Mervik-Idle-Millis").value_or("<none>"), std::to_string(c.request.idle.count()));
    } else {
      EXPECT_FALSE(h.has("X-Mervik-Idle-Millis"));
    }
    if (c.request.device.empty()) {
      EXPECT_FALSE(h.has("X-Mervik-Platform"));
    } else {
      EXPECT_EQ(h.get("X-Mervik-Platform").value_or("<none>"), c.request.device);
    }
    if (std::string(c.connectionKey).empty()) {
      EXPECT_FALSE(h.has("Authorization"));
    } else {
      EXPECT_EQ(h.get("Authorization").value_or("<none>"), std::string("Bearer ") + c.connectionKey);
    }
    EXPECT_EQ(h.getAll("X-Mervik-Session").size(), 1u);
    EXPECT_FALSE(dialed->presence);
  }
}

TEST(Dial, DeviceNameIsPercentEncoded) {
  FakeWebSocketServer server;
  auto dialed = dialTo(Config{server.url("/ws"), "", ""}, plainRequest());
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text();
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  std::string sent(conn->handshake().headers.get("X-Mervik-Device").value_or("<none>"));
  EXPECT_EQ(sent, escapePathSegment(deviceName()));
  // " (linux)" must not travel raw: the name ends "%20%28linux%29" unless the host has no name.
  if (sent != "linux") {
    ASSERT_GE(sent.size(), 14u);
    EXPECT_EQ(sent.substr(sent.size() - 14), "%20%28linux%29");
  }
  EXPECT_EQ(sent.find(' '), std::string::npos);
}

TEST(Dial, BaseOptionsAreKeptButTheSessionHeadersWin) {
  FakeWebSocketServer server;
  WebSocketOptions base;
  base.headers.add("X-Extra", "kept");
  base.headers.add("X-Mervik-Session", "stale");
  base.readTimeout = 200ms;
  auto dialed = dialTo(Config{server.url("/ws"), "", ""}, plainRequest(), base);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text();
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->handshake().headers.get("X-Extra").value_or("<none>"), "kept");
  EXPECT_EQ(conn->handshake().headers.getAll("X-Mervik-Session"), (std::vector<std::string_view>{"session-1"}));
  // The silent server lets the base read time limit run out.
  auto read = dialed->connection->read();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(is(read.error(), errWsReadTimeout)) << read.error().text();
}

TEST(Dial, PresenceAnswerHeader) {
  struct Case {
    const char* value;  // nullptr: no header
    bool presence;
  };
  const Case cases[] = {{"1", true}, {nullptr, false}, {"0", false}, {"yes", false}};
  FakeWebSocketServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    WsScript script = WsScript::accept();
    if (c.value) script.responseHeaders.add("X-Mervik-Presence", c.value);
    server.queueScript(script);
    auto dialed = dialTo(Config{server.url("/ws"), "", ""}, plainRequest());
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text();
    EXPECT_EQ(dialed->presence, c.presence);
  }
}

TEST(Dial, TlsWithTheConfiguredCertificate) {
  auto cert = test::makeTestCertificate();
  FakeWebSocketServer server(FakeWebSocketServerOptions{cert});
  ASSERT_EQ(server.url("/ws").rfind("wss://", 0), 0u);

  auto trusted = dialTo(Config{server.url("/ws"), "", cert.certPem}, plainRequest());
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text();
  auto conn = server.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->handshake().path, "/ws/account");

  const std::string otherRoot = test::makeTestCertificate().certPem;
  for (const std::string& roots : {otherRoot, std::string()}) {
    SCOPED_TRACE(roots.empty() ? "system roots" : "another root");
    auto untrusted = dialTo(Config{server.url("/ws"), "", roots}, plainRequest());
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().text(), "Не удалось проверить сертификат сервера Mervik");
  }
  EXPECT_EQ(server.connectionCount(), 1u);  // no upgrade request went over an untrusted channel
}

TEST(Dial, RefusalsAreMappedToTheUsersMessages) {
  const std::string refused = "Сервер Mervik отклонил подключение";
  struct Case {
    int status;
    bool withNickname;
    const Error* shared;  // the shared value expected, or nullptr to compare `text`
    std::string text;
  };
  const Case cases[] = {
      {400, true, nullptr, "Некорректный ник"},
      {400, false, nullptr, refused},
      {401, false, &errReloginRequired, ""},
      {401, true, &errReloginRequired, ""},
      {403, false, nullptr, "Сервер отклонил ключ подключения"},
      {404, true, nullptr, "Сервер не поддерживает вход в аккаунт. Проверьте адрес и версию службы Mervik"},
      {409, false, &errNicknameRequired, ""},
      {409, true, nullptr, refused},
      {408, false, &errServerUnreachable, ""},
      {429, true, &errServerUnreachable, ""},
      {500, false, &errServerUnreachable, ""},
      {502, false, &errServerUnreachable, ""},
      {503, true, &errServerUnreachable, ""},
      {200, false, nullptr, refused},
      {302, false, nullptr, refused},
      {410, false, nullptr, refused},
      {499, true, nullptr, refused},
  };
  FakeWebSocketServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.withNickname ? " with nickname" : " without nickname"));
    // The body and headers of a refusal never change the message.
    server.queueScript(WsScript::refuse(c.status, R"({"error":"nope"})",
                                        HttpHeaders{{"Retry-After", "5"}, {"X-Mervik-Presence", "1"}}));
    DialRequest request = plainRequest();
    if (c.withNickname) request.nickname = "Аня";
    auto dialed = dialTo(Config{server.url("/ws"), "", ""}, request);
    ASSERT_FALSE(dialed.has_value());
    if (c.shared) {
      EXPECT_TRUE(is(dialed.error(), *c.shared)) << dialed.error().text();
      EXPECT_EQ(dialed.error().text(), c.shared->text());
    } else {
      EXPECT_EQ(dialed.error().text(), c.text);
      for (const Error* other : {&errReloginRequired, &errNicknameRequired, &errServerUnreachable}) {
        EXPECT_FALSE(is(dialed.error(), *other));
      }
    }
  }
}

TEST(Dial, ClosedPortIsServerUnreachable) {
  RefusingPort port;
  auto dialed = dialTo(Config{"ws://127.0.0.1:" + std::to_string(port.port()) + "/ws", "", ""}, plainRequest());
  ASSERT_FALSE(dialed.has_value());
  EXPECT_TRUE(is(dialed.error(), errServerUnreachable)) << dialed.error().text();
}

TEST(Dial, AddressErrorsPassThrough) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"not a url", "Некорректный адрес сервера"},
      {"ws://chat.example.org/ws", "Для удалённого сервера требуется WSS"},
      {"http://127.0.0.1:9/ws", "Для удалённого сервера требуется WSS"},
  };
  for (const auto& c : cases) {
    auto dialed = dialTo(Config{c.url, "", ""}, plainRequest());
    ASSERT_FALSE(dialed.has_value()) << c.url;
    EXPECT_EQ(dialed.error().text(), c.text) << c.url;
  }
}

// dial fixes its own handshake limit (kHandshakeTimeout, 8 s) whatever the base options say, so
// a stalled upgrade is cut short here by the caller's deadline instead.
TEST(Dial, StalledUpgradeEndsWithTheCallersDeadline) {
  FakeWebSocketServer server;
  server.setDefaultScript(WsScript::stall());
  auto ctx = Context::background().withTimeout(300ms);
  auto dialed = dial(ctx, Config{server.url("/ws"), "", ""}, plainRequest());
  ASSERT_FALSE(dialed.has_value());
  EXPECT_TRUE(is(dialed.error(), errDeadlineExceeded)) << dialed.error().text();
  EXPECT_EQ(server.connectionCount(), 1u);  // the request did arrive
}

TEST(Dial, CancelledContext) {
  {
    FakeWebSocketServer server;
    auto cancelled = Context::background().withCancel();
    cancelled.cancel();
    auto early = dial(cancelled, Config{server.url("/ws"), "", ""}, plainRequest());
    ASSERT_FALSE(early.has_value());
    EXPECT_TRUE(is(early.error(), errCanceled)) << early.error().text();
  }

  FakeWebSocketServer server;
  server.setDefaultScript(WsScript::stall());
  const Config config{server.url("/ws"), "", ""};
  auto ctx = Context::background().withCancel();
  auto pending = std::async(std::launch::async, [&] { return dial(ctx, config, plainRequest()); });
  ASSERT_NE(server.waitForConnection(0, kPatience), nullptr);
  ctx.cancel();
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  auto late = pending.get();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(is(late.error(), errCanceled)) << late.error().text();
}

}  // namespace
}  // namespace mervik
