#pragma once
// An in-process WebSocket server on 127.0.0.1 (a port the system picks), with optional TLS, for
// tests of WebSocket clients. Each connection follows a script: accept the upgrade (adding
// response headers) or refuse it with a status, headers and body, or never answer; then send
// frames, wait, wait for the client's messages, close or drop the TCP connection. Everything the
// client sends is recorded, and tests wait for it with bounded waits. Frames can also be pushed
// to a live connection from the test thread.
//
// The server runs on one internal thread; handlers in a script (onMessage) run there too.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_headers.hpp"
#include "support/test_certificate.hpp"

namespace mervik::test {

// The upgrade request as the server read it.
struct WsHandshakeRecord {
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // without the '?'
  HttpHeaders headers;
};

struct WsReceived {
  bool binary = false;
  std::string data;
};

// Something the server does on an accepted connection. Sends go out in order.
struct WsAction {
  enum class Kind { Text, Binary, Ping, Pong, Close, Drop, Wait, AwaitMessages };
  Kind kind = Kind::Text;
  std::string payload;  // message, ping/pong payload or close reason
  std::uint16_t code = 0;
  std::chrono::milliseconds delay{0};
  std::size_t count = 0;

  static WsAction text(std::string data) { return make(Kind::Text, std::move(data)); }
  static WsAction binary(std::string data) { return make(Kind::Binary, std::move(data)); }
  static WsAction ping(std::string payload = {}) { return make(Kind::Ping, std::move(payload)); }
  static WsAction pong(std::string payload = {}) { return make(Kind::Pong, std::move(payload)); }
  // A close frame; the connection ends once the client answers.
  static WsAction close(std::uint16_t code, std::string reason = {}) {
    WsAction a = make(Kind::Close, std::move(reason));
    a.code = code;
    return a;
  }
  // Ends the TCP connection at once, without a close frame.
  static WsAction drop() { return make(Kind::Drop); }
  // Pauses the script (sends already queued still go out).
  static WsAction wait(std::chrono::milliseconds d) {
    WsAction a = make(Kind::Wait);
    a.delay = d;
    return a;
  }
  // Pauses the script until the connection has received `n` messages in total.
  static WsAction awaitMessages(std::size_t n) {
    WsAction a = make(Kind::AwaitMessages);
    a.count = n;
    return a;
  }

 private:
  static WsAction make(Kind kind, std::string payload = {}) {
    WsAction a;
    a.kind = kind;
    a.payload = std::move(payload);
    return a;
  }
};

class FakeWsConnection;

struct WsScript {
  enum class Upgrade {
    Accept,  // answer 101 (with responseHeaders), then run `actions`, reading all the while
    Refuse,  // answer refuseStatus with responseHeaders and refuseBody, then close
    Stall,   // read the request and never answer
  };
  Upgrade upgrade = Upgrade::Accept;
  HttpHeaders responseHeaders;
  int refuseStatus = 403;
  std::string refuseBody;
  std::vector<WsAction> actions;
  // When false the server stops reading once the upgrade is done: nothing is recorded, pings go
  // unanswered and the client's writes back up (for testing write time limits).
  bool readMessages = true;
  // Called on the server thread for every message received; may push() answers.
  std::function<void(FakeWsConnection& connection, const WsReceived& message)> onMessage;

  static WsScript accept(std::vector<WsAction> actions = {}) {
    WsScript s;
    s.actions = std::move(actions);
    return s;
  }
  static WsScript refuse(int status, std::string body = {}, HttpHeaders headers = {}) {
    WsScript s;
    s.upgrade = Upgrade::Refuse;
    s.refuseStatus = status;
    s.refuseBody = std::move(body);
    s.responseHeaders = std::move(headers);
    return s;
  }
  static WsScript stall() {
    WsScript s;
    s.upgrade = Upgrade::Stall;
    return s;
  }
};

// One connection as the test sees it: what arrived, and a way to send more. Thread-safe; stays
// usable (as a record) after the server has stopped.
class FakeWsConnection {
 public:
  FakeWsConnection(WsHandshakeRecord handshake, bool upgraded);
  FakeWsConnection(const FakeWsConnection&) = delete;
  FakeWsConnection& operator=(const FakeWsConnection&) = delete;

  const WsHandshakeRecord& handshake() const { return handshake_; }
  // False for refused and stalled upgrades.
  bool upgraded() const { return upgraded_; }

  std::vector<WsReceived> messages() const;
  // The message number `index` (from 0), waiting up to `timeout` for it.
  std::optional<WsReceived> waitForMessage(std::size_t index, std::chrono::milliseconds timeout) const;
  // Payloads of the pongs the client sent.
  std::vector<std::string> pongs() const;
  bool waitForPongs(std::size_t count, std::chrono::milliseconds timeout) const;
  // True once the connection has ended (close handshake done, dropped or broken).
  bool ended() const;
  bool waitForEnd(std::chrono::milliseconds timeout) const;
  // The code of the client's close frame, once one arrived.
  std::optional<std::uint16_t> clientCloseCode() const;

  // Queues an action on the live connection (does nothing once it or the server has ended).
  void push(WsAction action);
  void pushText(std::string data) { push(WsAction::text(std::move(data))); }
  void pushPing(std::string payload = {}) { push(WsAction::ping(std::move(payload))); }
  void pushClose(std::uint16_t code, std::string reason = {}) { push(WsAction::close(code, std::move(reason))); }
  void drop() { push(WsAction::drop()); }

 private:
  friend struct FakeWsAccess;

  const WsHandshakeRecord handshake_;
  const bool upgraded_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<WsReceived> messages_;
  std::vector<std::string> pongs_;
  bool ended_ = false;
  std::optional<std::uint16_t> closeCode_;
  std::function<void(WsAction)> pusher_;  // cleared when the server stops
};

struct FakeWebSocketServerOptions {
  // Serve wss:// with this certificate; nullopt = plain ws://.
  std::optional<TestCertificate> tls;
};

class FakeWebSocketServer {
 public:
  // Listens at once; throws std::runtime_error when it cannot (a test cannot go on without it).
  explicit FakeWebSocketServer(FakeWebSocketServerOptions options = {});
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" (or wss://) followed by `pathAndQuery`.
  std::string url(std::string_view pathAndQuery = "/") const;

  // Scripts: the chooser (when set) decides for every connection; otherwise each connection
  // takes the next queued script, and the default one when the queue is empty.
  void setDefaultScript(WsScript script);
  void queueScript(WsScript script);
  void setScriptChooser(std::function<WsScript(const WsHandshakeRecord&)> chooser);

  // TCP connections accepted so far.
  std::size_t acceptedCount() const;
  // Connections whose upgrade request was read, in arrival order.
  std::size_t connectionCount() const;
  std::vector<std::shared_ptr<FakeWsConnection>> connections() const;
  // The connection number `index` (from 0), waiting up to `timeout` for it; nullptr when none came.
  std::shared_ptr<FakeWsConnection> waitForConnection(std::size_t index, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection, and joins the thread. Later calls do nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervik::test
