#pragma once
// A small HTTP/1.1 server for loopback use (the asset server, the local service, test peers):
// routes by method and path, runs handlers on a worker pool (they may block), streams file and
// generated bodies, keeps connections alive, drops clients that are slow to send their headers,
// and stops gracefully. Optionally speaks TLS.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/http_headers.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

struct HttpServerRequest {
  std::string method;
  std::string target;  // as received, e.g. "/files/a%20b?x=1"
  std::string path;    // percent-decoded, e.g. "/files/a b"
  std::vector<std::pair<std::string, std::string>> query;  // decoded ('+' is a space), in order
  HttpHeaders headers;
  std::string peerAddress;  // the client's IP address, e.g. "127.0.0.1" or "::1"
  std::uint16_t peerPort = 0;
  Bytes body;

  // The first value of query parameter `name`, or nullopt.
  std::optional<std::string_view> queryValue(std::string_view name) const;
};

// Fills `buffer` with the next bytes of a generated body; returns how many (0 = the end) or an
// error, which cuts the connection (the status line has already gone out). Runs on a worker thread.
using HttpBodyGenerator = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;

// A file sent in chunks from `offset`, `length` bytes (nullopt = to its end).
struct HttpFileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

// A streamed body: with a length it is sent with Content-Length (the generator must produce
// exactly that many bytes), without one in chunked encoding.
struct HttpGeneratedBody {
  HttpBodyGenerator next;
  std::optional<std::uint64_t> length;
};

struct HttpServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::variant<Bytes, HttpFileBody, HttpGeneratedBody> body;
  // Runs on the server's I/O thread once the whole response has been written to the connection
  // (not when it was cut). Must return quickly.
  std::function<void()> onSent;

  // A response with a text body and its Content-Type.
  static HttpServerResponse text(int status, std::string_view body,
                                 std::string_view contentType = "text/plain; charset=utf-8");
};

// Receives `ctx`, which ends when the server stops: a handler that waits for something must
// observe it so stop() returns promptly.
using HttpHandler = std::function<HttpServerResponse(const Context& ctx, const HttpServerRequest& request)>;

struct HttpRouteOptions {
  // A larger request body gets 413 without reaching the handler.
  std::size_t maxBodyBytes = 1024 * 1024;
};

struct HttpServerTls {
  std::string certificatePem;  // the certificate chain, leaf first
  std::string privateKeyPem;
};

struct HttpServerOptions {
  // Where to listen: a loopback address is expected ("127.0.0.1" or "::1"); port 0 lets the
  // system choose (see HttpServer::port()).
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::size_t workerThreads = 4;
  // From the connection's start (or the end of the previous response) to the end of the
  // request headers; slower or silent clients are dropped.
  std::chrono::milliseconds headerTimeLimit{std::chrono::seconds(10)};
  // For the whole request body, and for writing each piece of a response.
  std::chrono::milliseconds bodyTimeLimit{std::chrono::seconds(60)};
  std::size_t maxHeaderBytes = 32 * 1024;
  std::optional<HttpServerTls> tls;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  // Stops the server if it is still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `method` requests for exactly `path` ("*" as method matches any method; GET routes
  // also answer HEAD). Routes are added before start().
  void route(std::string method, std::string path, HttpHandler handler, HttpRouteOptions options = {});
  // As route(), for every path that starts with `prefix`; the longest matching prefix wins and
  // exact routes win over prefixes.
  void routePrefix(std::string method, std::string prefix, HttpHandler handler, HttpRouteOptions options = {});

  // Binds, listens and starts serving. Fails when the address cannot be bound or the TLS
  // material is invalid.
  [[nodiscard]] Result<void> start();
  // The port the server listens on (after start()).
  std::uint16_t port() const;
  // "http://127.0.0.1:port" or "https://[::1]:port".
  std::string baseUrl() const;
  // Connections accepted so far (for tests of connection reuse).
  std::uint64_t connectionsAccepted() const;

  // Closes the listener and every connection, ends the handlers' Context, waits for running
  // handlers and joins the server's threads. Idempotent; must not be called from a handler.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mervik
