/*
 * Runs a real HttpServer on loopback and checks routing, request decoding, body and time limits,
 * malformed input, streamed bodies and shutdown. A base fixture owns the server, and derived
 * fixtures register routes through a virtual hook that runs before the server starts. Ordinary
 * requests go through HttpClient; raw sockets send bytes such a client would not produce and watch
 * the connection close. Handlers run on other threads than the test body, so results they leave
 * for it are atomic or guarded by a mutex.
 */
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "net/http_client.hpp"
#include "net/http_ranges.hpp"
#include "net/loopback_socket.hpp"
#include "util/random.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
using test::LoopbackSocket;

// Turning the proxy off keeps proxy settings of the machine from coming between the test and the
// loopback server. The time limit turns a hang into an error result.
HttpClient plainClient() {
  HttpClientOptions o;
  o.proxy = ProxyMode::None;
  o.timeLimit = 5s;
  return HttpClient(o);
}

// Leaves the method at its default, which the GET routes answer. An HTTP error status is still a
// successful Result; only a failed exchange is an error, so callers check the Result first and the
// status second.
Result<HttpResponse> get(HttpClient& client, const std::string& url, HttpHeaders headers = {}) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return client.send(Context::background(), std::move(r));
}

// Captures the text by value because the handler runs long after this call has returned.
HttpHandler reply(std::string text) {
  return [text](const Context&, const HttpServerRequest&) { return HttpServerResponse::text(200, text); };
}

class HttpServerTest : public testing::Test {
 protected:
  // Routes go in before start, so no request can meet a server without them. Call this before
  // url(), which needs both the server object and the port known once it is running.
  void startServer(HttpServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(std::move(options));
    addRoutes(*server_);
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_NE(server_->port(), 0);
  }
  virtual void addRoutes(HttpServer&) {}
  std::string url(const std::string& target) const { return server_->baseUrl() + target; }

  // Held by pointer so that a test can choose the options before construction, and a fixture can
  // destroy the server ahead of its own members.
  std::unique_ptr<HttpServer> server_;
};

class RoutingTest : public HttpServerTest {
 protected:
  void addRoutes(HttpServer& s) override {
    s.route("GET", "/hello", reply("hello"));
    s.route("POST", "/hello", reply("posted"));
    // The star accepts whatever method arrives, and the handler echoes it to show that the
    // original method reaches the handler.
    s.route("*", "/any", [](const Context&, const HttpServerRequest& r) {
      return HttpServerResponse::text(200, "any " + r.method);
    });
    // The next three routes overlap: /files/deep/b.txt must go to the longer prefix and
    // /files/exact to the exact route, though the short prefix fits both. The path /files lacks
    // the final slash, so it matches none of them and gives 404.
    s.routePrefix("GET", "/files/", reply("files"));
    s.routePrefix("GET", "/files/deep/", reply("deep"));
    s.route("GET", "/files/exact", reply("exact"));
    s.route("PUT", "/only-put", reply("put"));
    // The return type must be spelled out: a lambda that only throws would be deduced as void and
    // would not fit the handler type.
    s.route("GET", "/throws", [](const Context&, const HttpServerRequest&) -> HttpServerResponse {
      throw std::runtime_error("handler bug");
    });
  }
};

TEST_F(RoutingTest, RoutesByMethodAndPath) {
  startServer();
  auto client = plainClient();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/hello", 200, "hello"},
      {"POST", "/hello", 200, "posted"},
      {"DELETE", "/any", 200, "any DELETE"},
      {"PATCH", "/any", 200, "any PATCH"},
      {"GET", "/files/a.txt", 200, "files"},
      {"GET", "/files/deep/b.txt", 200, "deep"},
      {"GET", "/files/exact", 200, "exact"},
      {"GET", "/files", 404, "not found\n"},
      {"GET", "/hello/", 404, "not found\n"},
      {"GET", "/nothing", 404, "not found\n"},
      {"GET", "/only-put", 405, "method not allowed\n"},
      {"GET", "/throws", 500, "internal error\n"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = url(c.target);
    auto res = client.send(Context::background(), std::move(r));
    ASSERT_TRUE(res) << c.method << " " << c.target << ": " << res.error().text();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res->text(), c.body) << c.method << " " << c.target;
  }
  // This request follows the one to the throwing route, so it also shows that a handler's
  // exception does not take the server down. A 405 has to list what the path does accept.
  auto notAllowed = get(client, url("/only-put"));
  ASSERT_TRUE(notAllowed);
  EXPECT_EQ(notAllowed->headers.get("Allow"), "PUT");
}

TEST_F(RoutingTest, HeadUsesGetRouteWithoutBody) {
  startServer();
  auto client = plainClient();
  HttpRequest r;
  r.method = "HEAD";
  r.url = url("/hello");
  auto res = client.send(Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // The length is that of the body GET would have sent: "hello" is 5 bytes.
  EXPECT_EQ(res->headers.get("Content-Length"), "5");
  EXPECT_TRUE(res->body.empty());
  // The connection is still good for the next request.
  auto next = get(client, url("/hello"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text(), "hello");
  // Both requests shared one connection. Body bytes sent after the HEAD answer would have been
  // taken for the start of the next response.
  EXPECT_EQ(server_->connectionsAccepted(), 1u);
}

class RequestDetailsTest : public HttpServerTest {
 protected:
  void addRoutes(HttpServer& s) override {
    s.routePrefix("*", "/q/", [this](const Context&, const HttpServerRequest& r) {
      // The test body reads seen_ on its own thread, so both sides take the lock. Assigning copies
      // the request, which lets it be inspected after the handler has returned.
      std::lock_guard lock(mu_);
      seen_ = r;
      auto res = HttpServerResponse::text(201, "ok");
      res.headers.add("Set-Cookie", "a=1");
      res.headers.add("Set-Cookie", "b=2");
      // The line break would let this value start a header of its own. The test expects the whole
      // field to be left out, so neither X-Bad nor Injected arrives.
      res.headers.add("X-Bad", "line\r\nInjected: yes");
      return res;
    });
  }
  std::mutex mu_;
  HttpServerRequest seen_;
};

TEST_F(RequestDetailsTest, DecodesPathQueryAndHeaders) {
  startServer();
  auto client = plainClient();
  HttpRequest r;
  r.method = "POST";
  // Mixes the cases that decode differently: %20 and two UTF-8 bytes in the path, then a plus
  // sign, an escaped "&=", a repeated name and a name without a value in the query.
  r.url = url("/q/a%20b/%C3%A9?x=1&y=hello+world&z=%26%3D&x=2&flag");
  r.headers.add("X-Custom", "Value One");
  r.headers.add("x-multi", "1");
  r.headers.add("X-Multi", "2");
  r.body = toBytes("payload");
  auto res = client.send(Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->headers.getAll("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_FALSE(res->headers.has("X-Bad"));
  EXPECT_FALSE(res->headers.has("Injected"));

  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.method, "POST");
  // The target stays exactly as sent; only path and query are decoded.
  EXPECT_EQ(seen_.target, "/q/a%20b/%C3%A9?x=1&y=hello+world&z=%26%3D&x=2&flag");
  EXPECT_EQ(seen_.path, "/q/a b/\xC3\xA9");
  using Q = std::vector<std::pair<std::string, std::string>>;
  // Pairs are split before they are decoded, so %26%3D ends up as the value "&=" and does not
  // begin another pair. Order and repeats are kept.
  EXPECT_EQ(seen_.query, (Q{{"x", "1"}, {"y", "hello world"}, {"z", "&="}, {"x", "2"}, {"flag", ""}}));
  // x occurs as 1 and later as 2; the first one wins.
  EXPECT_EQ(seen_.queryValue("x"), "1");
  EXPECT_EQ(seen_.queryValue("missing"), std::nullopt);
  EXPECT_EQ(seen_.headers.get("x-custom"), "Value One");
  EXPECT_EQ(seen_.headers.getAll("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(seen_.peerAddress, "127.0.0.1");
  EXPECT_NE(seen_.peerPort, 0);
  EXPECT_EQ(toText(seen_.body), "payload");
}

// Builds the server by hand because startServer would report a failed start as a test failure,
// while here it means the machine has no IPv6 loopback and the test is skipped.
TEST_F(RequestDetailsTest, ServesIpv6Loopback) {
  HttpServerOptions o;
  o.address = "::1";
  server_ = std::make_unique<HttpServer>(o);
  addRoutes(*server_);
  auto started = server_->start();
  if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << started.error().text();
  // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
  // the port.
  EXPECT_EQ(server_->baseUrl(), "http://[::1]:" + std::to_string(server_->port()));
  auto client = plainClient();
  auto res = get(client, url("/q/x"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.peerAddress, "::1");
}

class BodyLimitTest : public HttpServerTest {
 protected:
  void addRoutes(HttpServer& s) override {
    // The 100 at the end is this route's own body limit. The counter shows whether a refused body
    // still reached the handler.
    s.route(
        "POST", "/small",
        [this](const Context&, const HttpServerRequest& r) {
          handled_++;
          return HttpServerResponse::text(200, std::to_string(r.body.size()));
        },
        HttpRouteOptions{100});
  }
  std::atomic<int> handled_{0};
};

TEST_F(BodyLimitTest, LargerBodiesGet413) {
  startServer();
  auto client = plainClient();
  // 100 bytes must pass and 101 must fail, both with a declared length and with chunks. At 3 MiB
  // the client may still be sending when the server refuses, and it must still receive the 413,
  // not a broken connection.
  struct Case {
    std::size_t size;
    bool chunked;
    int status;
  } cases[] = {{0, false, 200}, {100, false, 200}, {101, false, 413}, {100, true, 200}, {101, true, 413},
               {3 * 1024 * 1024, false, 413}};
  int expectedHandled = 0;
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/small");
    if (c.chunked) {
      // Data and position live on the heap, so every copy of the reader continues from the same
      // offset.
      auto data = std::make_shared<std::string>(c.size, 'c');
      auto offset = std::make_shared<std::size_t>(0);
      r.bodyReader = [data, offset](std::span<std::uint8_t> buf) -> Result<std::size_t> {
        // At most 7 bytes go out per call, so 101 bytes take 14 full pieces and one of 3. The
        // limit therefore has to hold for the running total, not for a single piece. Once
        // everything is sent n is 0, which ends the body.
        std::size_t n = std::min<std::size_t>({buf.size(), data->size() - *offset, 7});
        std::memcpy(buf.data(), data->data() + *offset, n);
        *offset += n;
        return n;
      };
    } else {
      r.body = Bytes(c.size, 'x');
    }
    auto res = client.send(Context::background(), std::move(r));
    ASSERT_TRUE(res) << c.size << ": " << res.error().text();
    EXPECT_EQ(res->status, c.status) << c.size << (c.chunked ? " chunked" : "");
    if (c.status == 200) {
      EXPECT_EQ(res->text(), std::to_string(c.size));
      ++expectedHandled;
    }
  }
  // Three cases expect 200, so the count must be 3: a refused body never runs the handler.
  EXPECT_EQ(handled_.load(), expectedHandled);
}

class TimeLimitTest : public HttpServerTest {
 protected:
  void addRoutes(HttpServer& s) override { s.route("GET", "/", reply("root")); }
};

TEST_F(TimeLimitTest, DropsSilentAndSlowClients) {
  HttpServerOptions o;
  // Short enough to keep the test quick, and far below the 5 seconds each read waits, so a slow
  // machine does not fail it.
  o.headerTimeLimit = 300ms;
  startServer(o);

  auto silent = LoopbackSocket::connectTo(server_->port());
  ASSERT_TRUE(silent.valid());
  auto slow = LoopbackSocket::connectTo(server_->port());
  ASSERT_TRUE(slow.valid());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n"));  // and never the blank line

  // An idle keep-alive connection is dropped after the limit as well.
  auto idle = LoopbackSocket::connectTo(server_->port());
  ASSERT_TRUE(idle.valid());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));

  auto silentEnd = silent.readToClose(5s);
  ASSERT_TRUE(silentEnd) << "the silent client was not dropped";
  // No request was ever begun, so the connection must close without a single byte sent. What the
  // slow client gets before its close is left open.
  EXPECT_EQ(*silentEnd, "");
  auto slowEnd = slow.readToClose(5s);
  ASSERT_TRUE(slowEnd) << "the slow client was not dropped";
  auto idleEnd = idle.readToClose(5s);
  ASSERT_TRUE(idleEnd) << "the idle client was not dropped";
  // The idle client must have received its answer before being dropped.
  EXPECT_NE(idleEnd->find("root"), std::string::npos);

  // The server still serves others.
  auto client = plainClient();
  auto res = get(client, url("/"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "root");
}

TEST_F(TimeLimitTest, MalformedRequestsGet400AndClose) {
  HttpServerOptions o;
  // Lets the 8000-character path exceed the header limit and earn 431, while the other requests
  // stay well below it and fail for their own reasons.
  o.maxHeaderBytes = 4096;
  startServer(o);
  // statusLine is only a prefix of the answer. The bad chunk size asks for just "HTTP/1.1 4", so
  // any 4xx status will do there. The binary request passes its length of 11 explicitly, because
  // the zero byte inside it would otherwise end the string early. Two Content-Length fields that
  // disagree must be refused, since the end of the body would be ambiguous.
  struct Case {
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
      {"GET\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "HTTP/1.1 400"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 4"},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\0'), "HTTP/1.1 400"},
      {"GET /" + std::string(8000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431"},
      {"GET not-a-path HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    auto s = LoopbackSocket::connectTo(server_->port());
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(s.send(c.request));
    auto answer = s.readToClose(5s);
    ASSERT_TRUE(answer) << "connection left open after: " << c.request.substr(0, 40);
    EXPECT_TRUE(answer->starts_with(c.statusLine)) << c.request.substr(0, 40) << " -> " << answer->substr(0, 40);
    // After a malformed request the server cannot tell where the next one begins, so it must
    // announce the close as well as carry it out.
    EXPECT_NE(answer->find("Connection: close"), std::string::npos) << answer->substr(0, 200);
  }
  auto client = plainClient();
  auto res = get(client, url("/"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "root");
}

TEST_F(TimeLimitTest, KeepAliveAndPipelinedRequests) {
  startServer();
  auto s = LoopbackSocket::connectTo(server_->port());
  ASSERT_TRUE(s.valid());
  // Both requests leave in one write, so the second can be waiting before the first is answered.
  // Its Connection: close lets readToClose finish without waiting for the idle limit.
  ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto all = s.readToClose(5s);
  ASSERT_TRUE(all);
  std::size_t first = all->find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 finds the second status line and not the first one again.
  EXPECT_NE(all->find("HTTP/1.1 200", first + 1), std::string::npos) << *all;
  EXPECT_EQ(server_->connectionsAccepted(), 1u);
}

class ContinueTest : public HttpServerTest {
 protected:
  void addRoutes(HttpServer& s) override {
    s.route("PUT", "/up", [](const Context&, const HttpServerRequest& r) {
      return HttpServerResponse::text(200, "got " + toText(r.body));
    });
  }
};

TEST_F(ContinueTest, AnswersExpectContinueBeforeReadingTheBody) {
  startServer();
  auto s = LoopbackSocket::connectTo(server_->port());
  ASSERT_TRUE(s.valid());
  // Announces 4 body bytes but holds them back. A server that waited for the body before answering
  // would leave both sides waiting until the read below times out.
  ASSERT_TRUE(s.send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(s.readUntilContains(got, "\r\n\r\n", 5s));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
  ASSERT_TRUE(s.send("data"));
  ASSERT_TRUE(s.readUntilContains(got, "got data", 5s)) << got;
}

// Bytes 0, 1, 2, ... (mod 251) so misplaced chunks show.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 251 shares no factor with a power of two, so data shifted by a typical buffer size shows:
  // index 4096 holds 80, not 0.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

class BodyKindsTest : public HttpServerTest {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs that overlap in time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("mervik-http-" + randomId());
    std::filesystem::create_directories(dir_);
    // The extra 123 bytes keep the size from being a multiple of a power-of-two buffer, so the
    // last read is a partial one.
    content_ = pattern(1024 * 1024 + 123);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the server starts.
    std::ofstream(dir_ / "big.bin", std::ios::binary) << content_;
  }
  void TearDown() override {
    // The server has to go first: its handlers use dir_ and content_, and the base class that owns
    // it would otherwise destroy it only after those members.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  void addRoutes(HttpServer& s) override {
    s.route("GET", "/file", [this](const Context&, const HttpServerRequest&) {
      HttpServerResponse r;
      r.body = HttpFileBody{dir_ / "big.bin", 0, std::nullopt};
      return r;
    });
    s.route("GET", "/file-part", [this](const Context&, const HttpServerRequest&) {
      HttpServerResponse r;
      // Starts at byte 70000 and takes 100000, so the last byte sent is 169999.
      r.body = HttpFileBody{dir_ / "big.bin", 70000, 100000};
      return r;
    });
    s.route("GET", "/missing-file", [this](const Context&, const HttpServerRequest&) {
      HttpServerResponse r;
      // The handler itself succeeds; the file turns out to be missing only when the server opens
      // it. That must happen before the status line is sent, because the client is expected to see
      // 500.
      r.body = HttpFileBody{dir_ / "missing.bin", 0, std::nullopt};
      return r;
    });
    // A file served with conditional and range support.
    s.route("GET", "/ranged", [this](const Context&, const HttpServerRequest& req) {
      HttpResourceInfo info{content_.size(), "\"big-1\"", std::nullopt};
      auto d = evaluateRangeRequest(req.method, req.headers, info);
      HttpServerResponse r;
      r.status = d.status;
      r.headers = d.headers;
      // Only 200 and 206 carry content. For 304 and 416 the decision's status and headers are sent
      // with no file body.
      if (d.status == 200 || d.status == 206) r.body = HttpFileBody{dir_ / "big.bin", d.offset, d.length};
      return r;
    });
    // Makes a handler whose declared value chooses the framing: none leads to chunked transfer, a
    // number to Content-Length.
    auto generated = [](std::optional<std::uint64_t> declared) {
      return [declared](const Context&, const HttpServerRequest&) {
        // Created inside the handler, so each request starts again at byte 0.
        auto sent = std::make_shared<std::size_t>(0);
        HttpServerResponse r;
        r.body = HttpGeneratedBody{[sent](std::span<std::uint8_t> buf) -> Result<std::size_t> {
                                     // Uneven pieces, 300 000 bytes in all.
                                     std::size_t n = std::min<std::size_t>({buf.size(), 300000 - *sent, 4093});
                                     // Offsets by what was already sent, so the pieces join into
                                     // the same sequence that pattern() builds.
                                     for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((*sent + i) % 251);
                                     *sent += n;
                                     return n;
                                   },
                                   declared};
        return r;
      };
    };
    s.route("GET", "/generated", generated(std::nullopt));
    s.route("GET", "/generated-length", generated(300000));
    s.route("GET", "/generated-short", generated(400000));
    s.route("GET", "/generated-fails", [](const Context&, const HttpServerRequest&) {
      HttpServerResponse r;
      auto calls = std::make_shared<int>(0);
      r.body = HttpGeneratedBody{[calls](std::span<std::uint8_t> buf) -> Result<std::size_t> {
                                   // Calls 0, 1 and 2 deliver 100 bytes each and the fourth fails,
                                   // so the error strikes in the middle of a body.
                                   if ((*calls)++ > 2) return fail("source broke");
                                   std::fill(buf.begin(), buf.begin() + 100, std::uint8_t{'g'});
                                   return std::size_t{100};
                                 },
                                 std::nullopt};
      return r;
    });
  }

  std::filesystem::path dir_;
  std::string content_;
};

TEST_F(BodyKindsTest, StreamsFilesAndGeneratedBodies) {
  startServer();
  auto client = plainClient();

  auto whole = get(client, url("/file"));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->headers.get("Content-Length"), std::to_string(content_.size()));
  // Compares inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(whole->text() == content_);

  auto part = get(client, url("/file-part"));
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_TRUE(part->text() == content_.substr(70000, 100000));

  auto missing = get(client, url("/missing-file"));
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 500);

  auto chunked = get(client, url("/generated"));
  ASSERT_TRUE(chunked) << chunked.error().text();
  EXPECT_EQ(chunked->headers.get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(chunked->headers.has("Content-Length"));
  EXPECT_TRUE(chunked->text() == pattern(300000));

  auto sized = get(client, url("/generated-length"));
  ASSERT_TRUE(sized) << sized.error().text();
  EXPECT_EQ(sized->headers.get("Content-Length"), "300000");
  EXPECT_FALSE(sized->headers.has("Transfer-Encoding"));
  EXPECT_TRUE(sized->text() == pattern(300000));

  // A generator that falls short of its declared length or fails cuts the connection: the
  // client sees a broken transfer, never a complete-looking body.
  auto shortBody = get(client, url("/generated-short"));
  ASSERT_FALSE(shortBody);
  EXPECT_TRUE(is(shortBody.error(), errHttpTransport)) << shortBody.error().text();
  auto failing = get(client, url("/generated-fails"));
  ASSERT_FALSE(failing);
  EXPECT_TRUE(is(failing.error(), errHttpTransport)) << failing.error().text();
}

TEST_F(BodyKindsTest, RangesOverAFile) {
  startServer();
  auto client = plainClient();
  // Both ends of a range are inclusive, so 1000-1999 is exactly 1000 bytes.
  auto part = get(client, url("/ranged"), {{"Range", "bytes=1000-1999"}});
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->headers.get("Content-Range"), "bytes 1000-1999/" + std::to_string(content_.size()));
  EXPECT_EQ(part->headers.get("Content-Length"), "1000");
  EXPECT_TRUE(part->text() == content_.substr(1000, 1000));

  auto tail = get(client, url("/ranged"), {{"Range", "bytes=-10"}});
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->text() == content_.substr(content_.size() - 10));

  // A 304 ends with its headers. Any body bytes after them would spoil the connection that the
  // following request reuses.
  auto notModified = get(client, url("/ranged"), {{"If-None-Match", "\"big-1\""}});
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  EXPECT_TRUE(notModified->body.empty());
  EXPECT_EQ(notModified->headers.get("ETag"), "\"big-1\"");

  auto unsatisfiable = get(client, url("/ranged"), {{"Range", "bytes=99999999-"}});
  ASSERT_TRUE(unsatisfiable);
  EXPECT_EQ(unsatisfiable->status, 416);
  EXPECT_EQ(unsatisfiable->headers.get("Content-Range"), "bytes */" + std::to_string(content_.size()));
  // All of it went over one connection.
  EXPECT_EQ(server_->connectionsAccepted(), 1u);
}

TEST(HttpServerLifecycle, StopWhileRequestInFlightReturnsPromptly) {
  HttpServer server;
  std::latch entered(1);
  std::atomic<bool> sawStop{false};
  // Captures by reference locals that are declared after the server and so destroyed before it.
  // The stop() below has to end the handler while they still exist.
  server.route("GET", "/wait", [&](const Context& ctx, const HttpServerRequest&) {
    entered.count_down();
    // Far longer than the test may take: only the server's Context can end this wait.
    bool slept = ctx.sleepFor(60s);
    sawStop = !slept && ctx.done();
    return HttpServerResponse::text(200, "late");
  });
  ASSERT_TRUE(server.start());
  auto url = server.baseUrl() + "/wait";
  // The request blocks until it is answered or cut off, so it runs on its own thread while this
  // one calls stop().
  auto pending = std::async(std::launch::async, [url] {
    auto client = plainClient();
    return get(client, url);
  });
  // Waits until the handler is running. Without this, stop() could come before the request
  // arrived, and sawStop would stay false.
  entered.wait();
  server.stop();
  // Read directly after stop() with no further waiting, so stop() must not return before the
  // handler has finished.
  EXPECT_TRUE(sawStop);
  auto res = pending.get();
  // The connection was closed under the request (or, at most, the late answer got out first).
  if (res) {
    EXPECT_EQ(res->text(), "late");
  } else {
    EXPECT_TRUE(is(res.error(), errHttpTransport)) << res.error().text();
  }
  server.stop();  // a second stop does nothing

  // After stop nobody listens.
  auto client = plainClient();
  auto after = get(client, url);
  ASSERT_FALSE(after);
  // The error is now a failed connect, not a broken transfer: the port no longer accepts anyone.
  EXPECT_TRUE(is(after.error(), errHttpConnect)) << after.error().text();
}

TEST(HttpServerLifecycle, StartFailures) {
  HttpServer first;
  ASSERT_TRUE(first.start());
  HttpServerOptions sameport;
  // Reuses the port that the first server is holding, so the second must fail to listen. The
  // failure comes back as a Result.
  sameport.port = first.port();
  HttpServer second(sameport);
  auto busy = second.start();
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().text().find("cannot listen"), std::string::npos) << busy.error().text();

  HttpServerOptions badAddress;
  badAddress.address = "not-an-address";
  EXPECT_FALSE(HttpServer(badAddress).start());

  HttpServerOptions badTls;
  // Unusable certificate text has to be noticed by start(), not by the first client that connects.
  badTls.tls = HttpServerTls{"not a certificate", "not a key"};
  auto tls = HttpServer(badTls).start();
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().text().find("TLS"), std::string::npos) << tls.error().text();

  EXPECT_FALSE(first.start());  // already running
}

TEST(HttpServerLifecycle, DestructorStopsWithOpenConnections) {
  auto server = std::make_unique<HttpServer>();
  server->route("GET", "/", reply("x"));
  ASSERT_TRUE(server->start());
  auto idle = LoopbackSocket::connectTo(server->port());
  ASSERT_TRUE(idle.valid());
  // One client has sent nothing and this one only part of its headers, so neither has a request
  // that could finish. The destructor must close both connections itself, and each read then sees
  // the close within its 5 seconds.
  auto half = LoopbackSocket::connectTo(server->port());
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\n"));
  server.reset();
  EXPECT_TRUE(idle.readToClose(5s));
  EXPECT_TRUE(half.readToClose(5s));
}

}  // namespace
}  // namespace mervik
