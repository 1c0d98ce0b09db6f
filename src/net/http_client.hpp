#pragma once
// An HTTP/1.1 and HTTP/2 client on libcurl. One HttpClient keeps its connections open between
// requests and shares them among the threads that use it; every request observes a Context
// (cancellation and deadline) and the client's time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "net/http_headers.hpp"
#include "net/proxy_env.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

// The request took longer than its time limit (connecting included).
extern const Error errHttpTimeout;
// The response body was larger than the request's byte limit (nothing is truncated silently).
extern const Error errResponseTooLarge;
// The server's TLS certificate was not trusted (unknown root, wrong name, expired).
extern const Error errTlsVerification;
// The TLS handshake failed for another reason (protocol version, ciphers, a broken peer).
extern const Error errTlsHandshake;
// No connection could be made (refused, unreachable, name not resolved).
extern const Error errHttpConnect;
// The connection broke or the peer spoke something other than HTTP.
extern const Error errHttpTransport;

enum class ProxyMode {
  FromEnvironment,  // HTTP(S)_PROXY / NO_PROXY, see proxy_env.hpp
  None,             // always connect directly
};

struct HttpClientOptions {
  ProxyMode proxy = ProxyMode::FromEnvironment;
  // Where FromEnvironment reads the variables (once, when the client is made); empty = the process.
  EnvLookup environment;
  // PEM text of the only roots to trust; nullopt = the system's roots.
  std::optional<std::string> trustedRootsPem;
  // Follow 3xx responses (up to maxRedirects); when false the 3xx is the answer. A followed
  // redirect repeats the method (and a body from memory; a body reader cannot be replayed).
  bool followRedirects = false;
  int maxRedirects = 10;
  // Overall limit for one request, from connecting to the last body byte; zero = none.
  std::chrono::milliseconds timeLimit{std::chrono::seconds(60)};
  // Sent as User-Agent unless the request has its own; empty = no such header.
  std::string userAgent;
  // An idle connection older than this is not reused (it is closed instead); zero = curl's default.
  std::chrono::milliseconds idleConnectionLimit{0};
};

// Fills `buffer` with the next bytes of a request body; returns how many (0 = the end) or an
// error that ends the request.
using HttpBodyReader = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;
// Called once the final response's status and headers are known, before any body byte; an error
// ends the request with that error.
using HttpHeadersCallback = std::function<Result<void>(int status, const HttpHeaders& headers)>;
// Receives the response body piece by piece; an error ends the request with that error.
using HttpBodySink = std::function<Result<void>(ByteView chunk)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;

  // The body from memory, or, when bodyReader is set, from the reader: exactly bodyLength bytes
  // (sent with Content-Length), or chunked when bodyLength is nullopt.
  Bytes body;
  HttpBodyReader bodyReader;
  std::optional<std::uint64_t> bodyLength;

  // Send "Expect: 100-continue" and wait up to expectContinueWait for the server's go-ahead
  // before the body. Without it no Expect header is ever sent.
  bool expectContinue = false;
  std::chrono::milliseconds expectContinueWait{std::chrono::seconds(1)};

  // Per-request overrides of the client's options.
  std::optional<std::chrono::milliseconds> timeLimit;
  std::optional<bool> followRedirects;

  // The response body goes to bodySink when set; otherwise it is collected into
  // HttpResponse::body, failing with errResponseTooLarge beyond maxResponseBytes.
  HttpBodySink bodySink;
  std::size_t maxResponseBytes = 16 * 1024 * 1024;
  // Bytes read from the connection at a time, and so the largest piece bodySink gets; 0 for
  // libcurl's default of 16 KiB. Large downloads take fewer reads and calls with more.
  std::size_t receiveBufferSize = 0;
  HttpHeadersCallback onHeaders;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response (after followed redirects), repeats kept
  Bytes body;           // empty when the request had a bodySink
  std::string url;      // the URL that answered (differs from the request's after redirects)

  std::string_view text() const { return asText(body); }
};

// Must outlive the requests running on it.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one request and returns the final response whatever its status (4xx and 5xx are
  // answers, not errors). Fails with the sentinels above, the callbacks' errors, or ctx.err()
  // (errCanceled / errDeadlineExceeded) once ctx ends. Safe to call from several threads at once.
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, HttpRequest request);

  // Closes the connections no request is using now (e.g. after the network changed).
  void closeIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervik
