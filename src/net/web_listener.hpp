#pragma once
// A loopback network front: one TCP listener that speaks HTTP/1.1 and upgrades
// chosen requests to WebSocket. Requests are handed to a WebService: its screen() sees the head
// first (to answer early or to set the body limit), handle() runs on a worker pool with the whole
// request, upgrade() decides on WebSocket handshakes. Beast stays inside web_listener.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_headers.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

struct WebRequest {
  std::string method;
  std::string target;  // as received
  std::string path;    // percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  HttpHeaders headers;
  std::string body;
  std::string peerAddress;

  // The first value of query parameter `name`, or nullopt.
  std::optional<std::string_view> queryValue(std::string_view name) const;
  // The first value of header `name` (any letter case), or "".
  std::string_view header(std::string_view name) const;
};

// A response body read from an open file: `length` bytes from `offset`, written in chunks so a
// large file never sits in memory. The descriptor is shared so that the response stays copyable;
// it is closed when the last copy goes.
struct WebFileBody {
  std::shared_ptr<const UniqueFd> fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct WebResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body comes from the file instead of `body`. A file that ends early cuts the
  // connection (the length was already announced).
  std::optional<WebFileBody> file;
  // Runs on an I/O thread once the whole response has been written to the connection (not
  // when the connection was cut first). Must return quickly.
  std::function<void()> onSent;

  static WebResponse text(int status, std::string_view body,
                          std::string_view contentType = "text/plain; charset=utf-8");
};

// A live WebSocket connection as the service sees it. Thread-safe; the listener keeps it alive
// until its handler's onClose() has run.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // Queues one text message. False when the connection has ended or is closing; a connection
  // whose outbound queue overflows is closed (code 1008) instead of growing without bound.
  virtual bool send(std::string text) = 0;
  // Sends a close frame after the messages already queued and ends the connection.
  virtual void close(std::uint16_t code, std::string reason) = 0;
};

// Receives one connection's messages, one call at a time, on an I/O thread (keep it quick).
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual void onMessage(std::string_view text) = 0;
  // Exactly once, after the last onMessage, however the connection ended.
  virtual void onClose() = 0;
};

using WebSocketOpener = std::function<std::shared_ptr<WebSocketHandler>(std::shared_ptr<WebSocketPeer> peer)>;

// The service's answer to an upgrade request: a refusal, or headers for the 101 answer and the
// opener that makes the connection's handler once the handshake has completed.
struct UpgradeDecision {
  std::optional<WebResponse> refusal;
  HttpHeaders headers;
  WebSocketOpener open;
};

// What screen() decides from the request head alone.
struct RequestScreen {
  std::optional<WebResponse> answer;  // set: sent at once, the body is never read
  std::size_t bodyLimit = 1024 * 1024;
};

class WebService {
 public:
  virtual ~WebService() = default;
  // On an I/O thread, before the body is read; must not block.
  virtual RequestScreen screen(const WebRequest& head) = 0;
  // On a worker thread, with the whole body.
  virtual WebResponse handle(WebRequest request) = 0;
  // On a worker thread, for requests that ask for a WebSocket upgrade.
  virtual UpgradeDecision upgrade(const WebRequest& head) = 0;
};

struct WebListenerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system chooses
  std::size_t ioThreads = 2;
  std::size_t workerThreads = 4;
  std::chrono::milliseconds headerTimeLimit{std::chrono::seconds(10)};
  std::chrono::milliseconds bodyTimeLimit{std::chrono::seconds(120)};
  std::size_t maxHeaderBytes = 32 * 1024;
  // Largest WebSocket message accepted from a client; a larger one closes the connection (1009).
  std::size_t maxWebSocketMessage = 256 * 1024;
  // Bytes queued for one WebSocket client before it counts as stuck and is closed.
  std::size_t maxWebSocketQueue = 16 * 1024 * 1024;
  // A WebSocket with no frame from the client for this long is dropped; the server pings after
  // half of it so an idle but live client answers in time.
  std::chrono::milliseconds webSocketIdleTimeout{std::chrono::seconds(60)};
};

class WebListener {
 public:
  // `service` must outlive the listener.
  WebListener(WebListenerOptions options, WebService& service);
  // Stops the listener if it still runs.
  ~WebListener();
  WebListener(const WebListener&) = delete;
  WebListener& operator=(const WebListener&) = delete;

  // Binds, listens and starts the I/O and worker threads.
  [[nodiscard]] Result<void> start();
  // The bound port (after start()).
  std::uint16_t port() const;
  // Closes the listener and every connection (WebSocket handlers get onClose), waits for
  // running handlers and joins the threads. Idempotent; not from a handler.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mervik
