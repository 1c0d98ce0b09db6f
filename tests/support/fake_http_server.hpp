#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 (a port the system picks), with optional TLS, for
// tests of HTTP clients. Answers are scripted per method and path: a fixed reply, or a handler
// given the recorded request; replies can also be held back for a while, never sent, cut short,
// or replaced by closing the connection. Every request is recorded (thread-safe), and tests wait
// for them with bounded waits. Connections are kept alive between requests unless a reply says
// otherwise.
//
// The server runs on one internal thread; handlers run there too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_headers.hpp"
#include "support/test_certificate.hpp"

namespace mervik::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // without the '?'
  HttpHeaders headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection it came on (from 0)
};

struct FakeHttpReply {
  enum class Kind {
    Answer,              // send the reply (after `delay`)
    NeverAnswer,         // read the request and keep the connection open, silent
    CloseWithoutAnswer,  // read the request and close the connection
  };
  // What to do with a request that says "Expect: 100-continue".
  enum class Continue {
    Send,        // answer "100 Continue", then read the body
    Ignore,      // say nothing and wait for the body
    AnswerEarly  // send this reply at once without reading the body, then close
  };

  Kind kind = Kind::Answer;
  int status = 200;
  // Sent as given, in order. Content-Length is added unless present, the reply is chunked, or
  // the status has no body.
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool chunked = false;            // Transfer-Encoding: chunked (the body in several chunks)
  bool closeAfter = false;         // "Connection: close" and close after sending
  Continue expectContinue = Continue::Send;
  // Send only this many body bytes (headers announcing all of them), then close, or stall
  // (stay silent with the connection open) when stallInsteadOfClose.
  std::optional<std::size_t> sendOnlyBodyBytes;
  bool stallInsteadOfClose = false;

  static FakeHttpReply text(int status, std::string body, std::string contentType = "text/plain") {
    FakeHttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.add("Content-Type", std::move(contentType));
    return r;
  }
  static FakeHttpReply neverAnswer() {
    FakeHttpReply r;
    r.kind = Kind::NeverAnswer;
    return r;
  }
  static FakeHttpReply closeWithoutAnswer() {
    FakeHttpReply r;
    r.kind = Kind::CloseWithoutAnswer;
    return r;
  }
};

using FakeHttpHandler = std::function<FakeHttpReply(const RecordedRequest& request)>;

struct FakeHttpServerOptions {
  // Serve https:// with this certificate; nullopt = plain http://.
  std::optional<TestCertificate> tls;
  // Largest request body read; larger requests are answered 413 and the connection closed.
  std::size_t maxRequestBody = 64 * 1024 * 1024;
};

class FakeHttpServer {
 public:
  // Listens at once; throws std::runtime_error when it cannot (a test cannot go on without it).
  explicit FakeHttpServer(FakeHttpServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https://) followed by `pathAndQuery`.
  std::string url(std::string_view pathAndQuery = "/") const;

  // Answers `method` (exact, e.g. "GET") requests for `path` (the target without its query).
  // A later registration for the same method and path replaces the earlier one. Requests
  // nothing matches get 404.
  void on(std::string method, std::string path, FakeHttpReply reply);
  void on(std::string method, std::string path, FakeHttpHandler handler);
  // Answers every request no registration matches.
  void setFallback(FakeHttpHandler handler);

  // Every complete request received, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // True once at least `count` requests have arrived, waiting up to `timeout`.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // TCP connections accepted so far.
  std::size_t connectionCount() const;
  bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection, and joins the thread. Later calls do nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervik::test
