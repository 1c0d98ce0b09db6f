#pragma once
// The loopback server both hosts show the page from: the embedded page, the bridge WebSocket
// "/bridge" that carries bound calls and events, and a fallback handler for everything else.
// Only one browser gets in: the one that opened the one-time launch URL and received the
// session cookie. Requests with another Host than "127.0.0.1:<port>" are refused, so pages of
// other sites cannot reach it by rebinding a name to the loopback address.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/web_listener.hpp"
#include "shell/bound_methods.hpp"
#include "util/result.hpp"

namespace mervik::shell {

// Answers the requests the embedded tree cannot (other paths and every non-GET request), on a
// worker thread; may block.
using FallbackHandler = std::function<WebResponse(const WebRequest& request)>;

// Answers a GET or HEAD before the embedded tree does; nullopt leaves the request to it. Runs
// on the server's network thread, so it must answer at once.
using AssetOverride = std::function<std::optional<WebResponse>(const WebRequest& head)>;

inline constexpr std::size_t kBridgeQueueBytes = 80 * 1024 * 1024;

// The answer to a call beyond BridgeServerOptions::maxCallsInFlight.
extern const Error errTooManyCalls;

struct BridgeServerOptions {
  // Empty: 404 "404 page not found".
  FallbackHandler fallback;
  // Pages of the program's own tests; empty in the program.
  AssetOverride assetOverride;
  // Start-up measurements: runs on a network thread whenever a page opens the bridge, and
  // once, on a call thread, when the first bound call arrives.
  std::function<void()> onBridgeOpen;
  std::function<void()> onFirstCall;
  // Threads that run bound calls; calls beyond this many wait for a free one.
  std::size_t callThreads = 8;
  // Calls of one page taken but not yet answered; further calls are answered with
  // errTooManyCalls at once instead of queueing.
  std::size_t maxCallsInFlight = 1024;
  // Largest bridge message from the page (attachments travel as Base64 arguments).
  std::size_t maxMessageBytes = 64 * 1024 * 1024;
  // Bytes queued for one page before it counts as stuck and is dropped; above the page
  // storage's largest file, so that a "StorageAll" answer always fits.
  std::size_t maxQueuedBytes = kBridgeQueueBytes;
  // Largest request body the fallback handler receives.
  std::size_t maxFallbackBody = 256 * 1024 * 1024;
};

// The session cookie's name is this prefix and the server's port: browsers keep cookies per
// host, not per port, so two servers on 127.0.0.1 in one browser profile would otherwise
// overwrite each other's session.
inline constexpr std::string_view kSessionCookie = "mervik_session_";
// The event that carries the method list.
inline constexpr std::string_view kMethodsEvent = "methods";

class BridgeServer {
 public:
  // `methods` must be complete before start() and outlive the server.
  explicit BridgeServer(const BoundMethods& methods, BridgeServerOptions options = {});
  // Stops the server if it still runs.
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses.
  [[nodiscard]] Result<void> start();
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // The address that exchanges the launch token for the session cookie and a page that goes
  // on to "/"; it works once.
  std::string launchUrl() const;

  // Sends the event `name` with `argsJson` (a JSON array text, forwarded as it is) to every
  // connected page. Any thread; events reach each page in the order of the emit calls. Events
  // while no page is connected are dropped.
  void emit(std::string_view name, std::string_view argsJson);

  // Closes the listener and every connection and waits for running calls. Idempotent.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mervik::shell
