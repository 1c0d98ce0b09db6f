#pragma once
// The HTTP server's internals, shared by http_server.cpp and the per-stream session files
// (plain TCP and TLS are compiled apart to keep each translation unit small). Only these
// files include it: it brings in Asio and Beast.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "net/http_server.hpp"

namespace mervik::detail {

struct HttpRoute {
  std::string method;  // "*" = any
  std::string path;
  bool prefix = false;
  HttpHandler handler;
  HttpRouteOptions options;

  bool acceptsMethod(std::string_view m) const {
    return method == "*" || method == m || (m == "HEAD" && method == "GET");
  }
};

// A response ready to be written: its body in memory or from a generator (files are opened on
// the worker thread and read through one).
struct PreparedResponse {
  int status = 200;
  HttpHeaders headers;
  bool streamed = false;
  Bytes memory;
  HttpBodyGenerator generator;
  std::optional<std::uint64_t> length;
  std::function<void()> onSent;
};

// Opens files and checks generators; a file that cannot be read becomes a 500. Blocking: runs
// on a worker thread.
PreparedResponse prepareResponse(HttpServerResponse response);

class HttpSessionBase {
 public:
  virtual ~HttpSessionBase() = default;
  // Ends the connection at once. I/O thread only.
  virtual void closeNow() = 0;
};

}  // namespace mervik::detail

namespace mervik {

// All socket work happens on the one I/O thread (so sessions need no strand); handlers,
// generators and file reads run on the worker pool.
struct HttpServer::Impl {
  HttpServerOptions options;
  std::vector<detail::HttpRoute> routes;
  Context ctx = Context::background().withCancel();
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> accepted{0};
  std::uint16_t boundPort = 0;
  bool started = false;
  bool stopped = false;
  std::mutex lifecycle;  // start() and stop()

  // Live sessions, for stop(). Declared before the io_context: sessions still queued in it are
  // destroyed with it and unregister themselves here.
  std::mutex sessionsMu;
  std::unordered_map<detail::HttpSessionBase*, std::weak_ptr<detail::HttpSessionBase>> sessions;
  std::optional<boost::asio::ssl::context> ssl;

  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::optional<boost::asio::thread_pool> workers;
  std::thread ioThread;

  explicit Impl(HttpServerOptions o) : options(std::move(o)) {}

  // The route for `method` and `path`, or nullptr; `allowed` collects the methods of routes
  // that match the path only (for 405).
  const detail::HttpRoute* findRoute(std::string_view method, std::string_view path, std::string& allowed) const;
  void accept();
  void closeAllSessions();
};

}  // namespace mervik

namespace mervik::detail {

// Serve one accepted connection (http_session_plain.cpp, http_session_tls.cpp).
void startPlainSession(HttpServer::Impl& server, boost::asio::ip::tcp::socket socket);
void startTlsSession(HttpServer::Impl& server, boost::asio::ip::tcp::socket socket);

}  // namespace mervik::detail
