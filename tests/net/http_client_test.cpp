/*
 * Tests the HTTP client over real loopback sockets: bodies, callbacks, limits, cancelling,
 * redirects, connection reuse, TLS and proxies. Most tests send a request to a scripted server,
 * check the response and then look at what the server recorded. Plain listening sockets take over
 * where the peer has to stay silent or break the protocol. Servers answer on other threads, so
 * recorded values are guarded by a mutex and a latch tells when a request has arrived. Failures
 * are mostly compared by kind with is(), and by message text where the wording matters.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "net/loopback_socket.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_certificate.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LoopbackListener;
using test::LoopbackSocket;

// With no proxy, the proxy variables of the machine running the tests have no influence, and 5 s
// turns a hanging request into a failure.
HttpClientOptions directOptions() {
  HttpClientOptions o;
  o.proxy = ProxyMode::None;
  o.timeLimit = 5s;
  return o;
}

// What the server saw of the last request to /echo.
struct Seen {
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;
};

// Gives each test its own server with fixed routes. Tests that need to know what was sent go
// through /echo and then call seen().
class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // /echo answers every method with the request's body.
    server_.setFallback([this](const test::RecordedRequest& r) {
      // Any other path without a route ends here as a 404, which the test for refused headers
      // relies on.
      if (r.path != "/echo") return test::FakeHttpReply::text(404, "not found\n");
      {
        // The handler runs on a server thread while the test thread reads through seen(). The lock
        // covers just the store.
        std::lock_guard lock(mu_);
        seen_ = {r.method, r.target, r.headers, r.body};
      }
      auto res = test::FakeHttpReply::text(200, r.body);
      // The same header in two spellings: both values must survive, in this order, and be found
      // whatever the case of the name.
      res.headers.add("Set-Cookie", "a=1");
      res.headers.add("set-cookie", "b=2");
      res.headers.add("X-Method", r.method);
      return res;
    });
    onGet("/big", test::FakeHttpReply::text(200, std::string(100000, 'b')));
    // The same size as /big but without a Content-Length, so a client cannot know the size before
    // it has read the body.
    auto chunked = test::FakeHttpReply::text(200, std::string(100000, 'c'));
    chunked.chunked = true;
    onGet("/big-chunked", chunked);
    auto moved = test::FakeHttpReply::text(302, "moved");
    moved.headers.add("Location", "/to");
    onGet("/from", moved);
    onGet("/to", test::FakeHttpReply::text(200, "arrived"));
    auto again = test::FakeHttpReply::text(301, "again");
    again.headers.add("Location", "/loop");
    onGet("/loop", again);
    // Never answered: only the client's own limits end the request (the server's stop closes it).
    server_.on("GET", "/wait", [this](const test::RecordedRequest&) {
      // Tells a waiting test that the request is in flight. The latch starts at 1 and must not be
      // counted below 0, so a test may ask for /wait only once.
      entered_.count_down();
      return test::FakeHttpReply::neverAnswer();
    });
  }

  // GET and HEAD of `path` get `reply` (without its body for HEAD).
  void onGet(const std::string& path, const test::FakeHttpReply& reply) {
    server_.on("GET", path, reply);
    server_.on("HEAD", path, reply);
  }

  std::string url(const std::string& target) const { return server_.url(target); }
  // Returns a copy, so the test can examine it without holding the lock.
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  test::FakeHttpServer server_;
  std::mutex mu_;
  Seen seen_;
  std::latch entered_{1};
};

TEST_F(HttpClientTest, MethodsHeadersAndBodies) {
  // One client sends all the cases in turn, so anything left over from one request would show in
  // the next, such as the PATCH body in the empty DELETE after it.
  HttpClient client(directOptions());
  struct Case {
    const char* method;
    std::string body;
    const char* contentLength;  // as the server saw it; nullptr = absent
  } cases[] = {
      {"GET", "", nullptr},          {"POST", "form=1&b=2", "10"}, {"POST", "", "0"},
      {"PUT", "put body", "8"},      {"PATCH", "{\"a\":1}", "7"},   {"DELETE", "", nullptr},
      {"OPTIONS", "", nullptr},      {"DELETE", "why", "3"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = url("/echo?m=") + c.method;
    r.headers.add("X-Test", std::string("value for ") + c.method);
    // libcurl takes a plain "Name:" line as an order to leave that header out, so an empty value
    // needs special handling to be sent at all.
    r.headers.add("X-Empty", "");
    r.body = toBytes(c.body);
    auto res = client.send(Context::background(), std::move(r));
    ASSERT_TRUE(res) << c.method << ": " << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->text(), c.body);
    EXPECT_EQ(res->headers.get("x-method"), c.method);
    EXPECT_EQ(res->headers.getAll("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(res->url, url("/echo?m=") + c.method);

    auto s = seen();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, std::string("/echo?m=") + c.method);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.headers.get("X-Test"), std::string("value for ") + c.method);
    EXPECT_EQ(s.headers.get("X-Empty"), "");
    EXPECT_FALSE(s.headers.has("Expect")) << c.method;
    // libcurl by itself would label a POST body as a URL-encoded form.
    EXPECT_FALSE(s.headers.has("Content-Type")) << c.method << ": no type is invented";
    if (c.contentLength == nullptr) {
      EXPECT_FALSE(s.headers.has("Content-Length")) << c.method;
    } else {
      EXPECT_EQ(s.headers.get("Content-Length"), c.contentLength) << c.method;
    }
  }
}

TEST_F(HttpClientTest, HeadGetsHeadersOnly) {
  HttpClient client(directOptions());
  HttpRequest r;
  r.method = "HEAD";
  r.url = url("/big");
  auto res = client.send(Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // The length describes the body a GET would bring. The client must not wait for those 100,000
  // bytes.
  EXPECT_EQ(res->headers.get("Content-Length"), "100000");
  EXPECT_TRUE(res->body.empty());
}

// A reader handing out `data` in pieces of varying size.
HttpBodyReader piecewise(std::string data) {
  // The position lives in shared state, so copies of the reader go on from the same place.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    auto& [text, offset] = *state;
    // The piece size depends on the offset: 1, 2, 4, 8 bytes and so on at first, and never more
    // than 5000. At the end of the text n is 0, which marks the end of the body.
    std::size_t n = std::min<std::size_t>({buf.size(), text.size() - offset, 1 + offset % 5000});
    std::memcpy(buf.data(), text.data() + offset, n);
    offset += n;
    return n;
  };
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The letters repeat every 23 bytes, so a lost or doubled piece shifts the rest and is noticed
  // unless its length is a multiple of 23.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST_F(HttpClientTest, StreamedUploadSendsExactBytes) {
  HttpClient client(directOptions());
  const std::string data = pattern(300001);

  HttpRequest sized;
  sized.method = "PUT";
  sized.url = url("/echo");
  sized.bodyReader = piecewise(data);
  // A declared length is sent as Content-Length. The next request leaves it out and must go out
  // chunked instead.
  sized.bodyLength = data.size();
  auto res = client.send(Context::background(), std::move(sized));
  ASSERT_TRUE(res) << res.error().text();
  auto s = seen();
  EXPECT_EQ(s.headers.get("Content-Length"), "300001");
  EXPECT_FALSE(s.headers.has("Transfer-Encoding"));
  EXPECT_FALSE(s.headers.has("Expect"));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 300,001 bytes.
  EXPECT_TRUE(s.body == data);

  HttpRequest chunked;
  chunked.method = "POST";
  chunked.url = url("/echo");
  chunked.bodyReader = piecewise(data);
  res = client.send(Context::background(), std::move(chunked));
  ASSERT_TRUE(res) << res.error().text();
  s = seen();
  EXPECT_EQ(s.headers.get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(s.headers.has("Expect")) << "curl must not add Expect to chunked uploads";
  EXPECT_TRUE(s.body == data);

  // A large body from memory, where curl would otherwise add "Expect: 100-continue".
  HttpRequest large;
  large.method = "POST";
  large.url = url("/echo");
  large.body = toBytes(pattern(2 * 1024 * 1024));
  res = client.send(Context::background(), std::move(large));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  s = seen();
  EXPECT_FALSE(s.headers.has("Expect"));
  EXPECT_EQ(s.body.size(), 2u * 1024 * 1024);
}

TEST_F(HttpClientTest, BodyReaderFailures) {
  HttpClient client(directOptions());
  HttpRequest shortBody;
  shortBody.method = "PUT";
  shortBody.url = url("/echo");
  shortBody.bodyReader = piecewise("only this");
  // The reader delivers the 9 bytes of "only this" and then reports its end, 91 short of what was
  // declared.
  shortBody.bodyLength = 100;
  auto res = client.send(Context::background(), std::move(shortBody));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text().find("ended after 9 of the declared 100 bytes"), std::string::npos)
      << res.error().text();

  const Error sourceBroke("the source broke");
  HttpRequest broken;
  broken.method = "PUT";
  broken.url = url("/echo");
  // The reader's own error must come out of send() and still be recognisable, not be replaced by a
  // general transport error.
  broken.bodyReader = [&](std::span<std::uint8_t>) -> Result<std::size_t> { return fail(sourceBroke); };
  broken.bodyLength = 10;
  res = client.send(Context::background(), std::move(broken));
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), sourceBroke)) << res.error().text();

  // The client still works afterwards.
  HttpRequest fine;
  // No method is set, so this also shows that GET is the default: /to is served for GET and HEAD
  // only, and the body arrives.
  fine.url = url("/to");
  res = client.send(Context::background(), std::move(fine));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "arrived");
}

TEST_F(HttpClientTest, ExpectContinueOnlyWhenAsked) {
  HttpClient client(directOptions());
  HttpRequest r;
  r.method = "PUT";
  r.url = url("/echo");
  r.body = toBytes("small body");
  r.expectContinue = true;
  // Far longer than the request's time limit: the server's 100 Continue must end the wait.
  r.expectContinueWait = 60s;
  r.timeLimit = 3s;
  auto res = client.send(Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "small body");
  EXPECT_EQ(seen().headers.get("Expect"), "100-continue");
}

TEST(HttpClientExpect, WaitsForContinueThenSendsAnyway) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.valid());
  // The peer needs its own thread because send() blocks until the answer is there. It returns the
  // raw request and the time between headers and body; the time stays empty if either never came.
  auto peer = std::async(std::launch::async, [&] {
    auto s = listener.accept(5s);
    std::string got;
    std::optional<Clock::duration> gap;
    if (!s.valid() || !s.readUntilContains(got, "\r\n\r\n", 5s)) return std::make_pair(got, gap);
    auto headersAt = Clock::now();
    // The peer never says 100 Continue; the body comes after the client's wait.
    if (s.readUntilContains(got, "\r\n\r\nabcd", 5s)) gap = Clock::now() - headersAt;
    s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The condition is never true, so this goes on reading for up to 200 ms and keeps the
    // connection open while the client takes the answer.
    std::string rest;
    s.readUntil(rest, 200ms, [](const std::string&) { return false; });
    return std::make_pair(got, gap);
  });
  HttpClient client(directOptions());
  HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/up";
  r.body = toBytes("abcd");
  r.expectContinue = true;
  r.expectContinueWait = 1000ms;
  auto res = client.send(Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "ok");
  // Waits for the peer's thread to finish, after which its results can be read without a lock.
  auto [request, gap] = peer.get();
  EXPECT_NE(request.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << request;
  ASSERT_TRUE(gap) << request;
  // Measured from when the peer read the headers, which may be a little after they were sent.
  EXPECT_GE(*gap, 500ms) << "the body came before the wait was over";
}

TEST_F(HttpClientTest, ResponseLimitIsAnErrorNotATruncation) {
  HttpClient client(directOptions());
  // One response announces its size and the other does not, so the limit has to hold for a known
  // length as well as for a running count.
  for (const char* target : {"/big", "/big-chunked"}) {
    HttpRequest r;
    r.url = url(target);
    r.maxResponseBytes = 10000;
    auto res = client.send(Context::background(), std::move(r));
    ASSERT_FALSE(res) << target;
    EXPECT_TRUE(is(res.error(), errResponseTooLarge)) << target << ": " << res.error().text();

    HttpRequest exact;
    exact.url = url(target);
    // The limit is inclusive: a body of exactly 100,000 bytes passes.
    exact.maxResponseBytes = 100000;
    auto ok = client.send(Context::background(), std::move(exact));
    ASSERT_TRUE(ok) << target << ": " << ok.error().text();
    EXPECT_EQ(ok->body.size(), 100000u);
  }
}

TEST_F(HttpClientTest, HeadersCallbackAndBodySink) {
  HttpClient client(directOptions());
  std::string streamed;
  int status = 0;
  // Starts at a value other than the expected 0, so the check proves that onHeaders ran, and ran
  // before the first chunk.
  std::size_t bytesAtHeaders = 99;
  HttpRequest r;
  r.url = url("/big-chunked");
  r.maxResponseBytes = 10;  // does not apply to a sink
  r.onHeaders = [&](int s, const HttpHeaders& h) -> Result<void> {
    status = s;
    bytesAtHeaders = streamed.size();
    EXPECT_EQ(h.get("transfer-encoding"), "chunked");
    return {};
  };
  r.bodySink = [&](ByteView chunk) -> Result<void> {
    streamed += asText(chunk);
    return {};
  };
  auto res = client.send(Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(bytesAtHeaders, 0u);
  EXPECT_EQ(streamed, std::string(100000, 'c'));
  // What went to the sink is not collected in the response a second time.
  EXPECT_TRUE(res->body.empty());

  const Error wrongStatus("unexpected status");
  HttpRequest refused;
  refused.url = url("/missing");
  bool sinkCalled = false;
  refused.onHeaders = [&](int s, const HttpHeaders&) -> Result<void> {
    // An error from onHeaders ends the request before any of the 404's body reaches the sink, and
    // send() returns that same error.
    if (s != 200) return fail(wrongStatus);
    return {};
  };
  refused.bodySink = [&](ByteView) -> Result<void> {
    sinkCalled = true;
    return {};
  };
  auto refusedRes = client.send(Context::background(), std::move(refused));
  ASSERT_FALSE(refusedRes);
  EXPECT_TRUE(is(refusedRes.error(), wrongStatus)) << refusedRes.error().text();
  EXPECT_FALSE(sinkCalled);

  // A callback runs for responses without a body too.
  HttpRequest head;
  head.method = "HEAD";
  head.url = url("/to");
  int headStatus = 0;
  head.onHeaders = [&](int s, const HttpHeaders&) -> Result<void> {
    headStatus = s;
    return {};
  };
  ASSERT_TRUE(client.send(Context::background(), std::move(head)));
  EXPECT_EQ(headStatus, 200);

  const Error diskFull("disk full");
  HttpRequest stopped;
  stopped.url = url("/big-chunked");
  std::size_t received = 0;
  stopped.bodySink = [&](ByteView chunk) -> Result<void> {
    received += chunk.size();
    return fail(diskFull);
  };
  auto stoppedRes = client.send(Context::background(), std::move(stopped));
  ASSERT_FALSE(stoppedRes);
  EXPECT_TRUE(is(stoppedRes.error(), diskFull)) << stoppedRes.error().text();
  // The first chunk already fails, so the transfer must stop there and not run through all 100,000
  // bytes.
  EXPECT_LT(received, 100000u);
}

TEST(HttpClientTimeLimit, SilentServerTimesOut) {
  // The kernel accepts the connection into the backlog; nobody ever reads or answers.
  LoopbackListener listener;
  ASSERT_TRUE(listener.valid());
  auto options = directOptions();
  options.timeLimit = 300ms;
  HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  HttpRequest r;
  r.url = url;
  auto start = Clock::now();
  auto res = client.send(Context::background(), std::move(r));
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errHttpTimeout)) << res.error().text();
  // The message names the limit that applied, which is how the 300 ms of the client and the 200 ms
  // of the request below are told apart.
  EXPECT_NE(res.error().text().find("300 ms"), std::string::npos) << res.error().text();
  // Ten times the limit, as slack for a busy machine.
  EXPECT_LT(elapsed, 3s);

  // The per-request limit overrides the client's.
  HttpRequest quick;
  quick.url = url;
  quick.timeLimit = 200ms;
  res = client.send(Context::background(), std::move(quick));
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errHttpTimeout)) << res.error().text();
  EXPECT_NE(res.error().text().find("200 ms"), std::string::npos) << res.error().text();
}

TEST_F(HttpClientTest, CancelFromAnotherThread) {
  HttpClient client(directOptions());
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Waits until the server has the request, so the cancel hits a running transfer and not one
    // that has yet to start.
    entered_.wait();
    ctx.cancel();
  });
  HttpRequest r;
  r.url = url("/wait");
  r.timeLimit = 20s;
  auto start = Clock::now();
  auto res = client.send(ctx, std::move(r));
  auto elapsed = Clock::now() - start;
  // Joined before the first ASSERT, because returning with a joinable thread would terminate the
  // whole test program.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errCanceled)) << res.error().text();
  EXPECT_FALSE(is(res.error(), errHttpTimeout));
  // Well under the 20 s time limit, so it was the cancel that ended the request.
  EXPECT_LT(elapsed, 5s);
}

TEST_F(HttpClientTest, ContextDeadlineCapsTheTransfer) {
  HttpClient client(directOptions());
  HttpRequest r;
  r.url = url("/wait");
  r.timeLimit = 20s;
  auto start = Clock::now();
  // The context's 300 ms are shorter than the request's 20 s and win, and the error is the
  // context's own kind, not the HTTP timeout.
  auto res = client.send(Context::background().withTimeout(300ms), std::move(r));
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errDeadlineExceeded)) << res.error().text();
  EXPECT_LT(Clock::now() - start, 5s);

  // An already ended context does not even connect.
  auto before = server_.connectionCount();
  auto done = Context::background().withCancel();
  done.cancel();
  HttpRequest r2;
  r2.url = url("/to");
  auto res2 = client.send(done, std::move(r2));
  ASSERT_FALSE(res2);
  EXPECT_TRUE(is(res2.error(), errCanceled));
  EXPECT_EQ(server_.connectionCount(), before);
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAsked) {
  HttpClient plain(directOptions());
  HttpRequest r;
  r.url = url("/from");
  // Passed without a move, because the same request is changed and sent again below.
  auto res = plain.send(Context::background(), r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.get("Location"), "/to");
  EXPECT_EQ(res->text(), "moved");

  r.followRedirects = true;
  res = plain.send(Context::background(), r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->text(), "arrived");
  // The response reports the address it finally came from, not the one asked for.
  EXPECT_EQ(res->url, url("/to"));
  EXPECT_FALSE(res->headers.has("Location")) << "headers are the final response's";

  auto options = directOptions();
  options.followRedirects = true;
  options.maxRedirects = 3;
  HttpClient following(options);
  HttpRequest r2;
  r2.url = url("/from");
  res = following.send(Context::background(), r2);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "arrived");
  // The setting on the request overrides the client's in this direction too: following is on for
  // the client, yet the 302 comes back as it is.
  r2.followRedirects = false;
  res = following.send(Context::background(), r2);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 302);

  // /loop redirects to itself, so the limit of 3 must be reached. That is an error, and the last
  // 301 is not handed out as a result.
  HttpRequest loop;
  loop.url = url("/loop");
  res = following.send(Context::background(), loop);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text().find("too many redirects"), std::string::npos) << res.error().text();
}

TEST_F(HttpClientTest, ReusesConnections) {
  HttpClient client(directOptions());
  for (int i = 0; i < 3; ++i) {
    HttpRequest r;
    r.url = url("/to");
    auto res = client.send(Context::background(), std::move(r));
    ASSERT_TRUE(res) << res.error().text();
  }
  // The server counts connections over its whole life, so three requests in a row on one
  // connection leave it at 1.
  EXPECT_EQ(server_.connectionCount(), 1u);

  // Drops the idle connection, so the next request has to open the second one.
  client.closeIdleConnections();
  HttpRequest again;
  again.url = url("/to");
  ASSERT_TRUE(client.send(Context::background(), std::move(again)));
  EXPECT_EQ(server_.connectionCount(), 2u);

  // Several threads share the client; connections are reused, not made per request.
  constexpr int kThreads = 4;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        HttpRequest r;
        r.method = "POST";
        r.url = url("/echo");
        // Each thread sends its own number and expects it back, so a response delivered to the
        // wrong thread is not counted in `ok`.
        r.body = toBytes("t" + std::to_string(t));
        auto res = client.send(Context::background(), std::move(r));
        if (res && res->text() == "t" + std::to_string(t)) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * 10);
  // Forty requests may add at most one connection per thread: 2 + 4 = 6.
  EXPECT_LE(server_.connectionCount(), 2u + kThreads);
}

TEST(HttpClientErrors, RefusedConnectionAndBadInput) {
  std::uint16_t port = 0;
  {
    // The listener exists only to get a free port. Once its scope ends nobody listens there, and a
    // connection is refused.
    LoopbackListener closed;
    ASSERT_TRUE(closed.valid());
    port = closed.port();
  }
  HttpClient client(directOptions());
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto res = client.send(Context::background(), r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errHttpConnect)) << res.error().text();
  // The message must name the method and the address, so a log line shows which request failed.
  EXPECT_NE(res.error().text().find("GET http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos)
      << res.error().text();

  // Stays open during the bad requests, so one that got through would be seen as a connection at
  // the end.
  LoopbackListener listener;
  auto target = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  auto request = [](std::string method, std::string url, HttpHeaders headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
  };
  struct Bad {
    const char* what;
    HttpRequest request;
  };
  std::vector<Bad> bad;
  bad.push_back({"relative URL", request("GET", "/just/a/path")});
  bad.push_back({"other scheme", request("GET", "ftp://127.0.0.1/")});
  bad.push_back({"not a URL", request("GET", "http://exa mple/")});
  bad.push_back({"bad method", request("GE T", target)});
  // The line break in the value would otherwise start a second header, X-B, on the wire.
  bad.push_back({"header injection", request("GET", target, {{"X-A", "1\r\nX-B: 2"}})});
  bad.push_back({"bad header name", request("GET", target, {{"X A", "1"}})});
  for (auto& b : bad) {
    auto result = client.send(Context::background(), b.request);
    EXPECT_FALSE(result) << b.what;
  }
  // None of them reached the network.
  EXPECT_FALSE(listener.accept(50ms).valid());
}

TEST(HttpClientErrors, PeerThatIsNotHttp) {
  LoopbackListener listener;
  // Reads the whole request and then answers with a line that is no HTTP status line. The
  // connection itself works, so the error must be of the transport kind and not a connect error.
  auto peer = std::async(std::launch::async, [&] {
    auto s = listener.accept(5s);
    std::string got;
    s.readUntilContains(got, "\r\n\r\n", 5s);
    s.send("SSH-2.0-OpenSSH_9.2\r\n");
    s.close();
  });
  HttpClient client(directOptions());
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  auto res = client.send(Context::background(), r);
  peer.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errHttpTransport)) << res.error().text();
}

// Runs an HTTPS server with a certificate made for each test. fetch() builds a new client every
// time, so neither trust settings nor open connections carry over between calls.
class HttpsTest : public testing::Test {
 protected:
  void SetUp() override {
    cert_ = test::makeTestCertificate();
    test::FakeHttpServerOptions o;
    o.tls = cert_;
    server_ = std::make_unique<test::FakeHttpServer>(o);
    server_->on("GET", "/secret", test::FakeHttpReply::text(200, "over tls"));
  }
  Result<HttpResponse> fetch(std::optional<std::string> roots, const std::string& host = "127.0.0.1") {
    auto o = directOptions();
    o.trustedRootsPem = std::move(roots);
    HttpClient client(o);
    HttpRequest r;
    r.url = "https://" + host + ":" + std::to_string(server_->port()) + "/secret";
    return client.send(Context::background(), std::move(r));
  }

  test::TestCertificate cert_;
  std::unique_ptr<test::FakeHttpServer> server_;
};

TEST_F(HttpsTest, TrustedThroughPem) {
  EXPECT_TRUE(server_->url().starts_with("https://127.0.0.1:"));
  // The certificate has to be valid for the address as well as for the name, since the client
  // checks the host it was asked for.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto res = fetch(cert_.certPem, host);
    ASSERT_TRUE(res) << host << ": " << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->text(), "over tls");
  }
}

TEST_F(HttpsTest, UntrustedCertificateIsAVerificationError) {
  auto system = fetch(std::nullopt);
  ASSERT_FALSE(system);
  EXPECT_TRUE(is(system.error(), errTlsVerification)) << system.error().text();

  // A newly made certificate that did not issue the server's. The trust list is well-formed but
  // does not match, which must count as a verification error and not as a handshake error.
  auto other = fetch(test::makeTestCertificate().certPem);
  ASSERT_FALSE(other);
  EXPECT_TRUE(is(other.error(), errTlsVerification)) << other.error().text();
  EXPECT_FALSE(is(other.error(), errTlsHandshake));

  // Text that is no PEM must fail the request. Which error it gives is left open, except that it
  // may not show up as a timeout.
  auto garbage = fetch(std::string("not a pem"));
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(is(garbage.error(), errHttpTimeout)) << garbage.error().text();
}

TEST_F(HttpsTest, ReusesTlsConnections) {
  auto o = directOptions();
  o.trustedRootsPem = cert_.certPem;
  HttpClient client(o);
  for (int i = 0; i < 2; ++i) {
    HttpRequest r;
    r.url = server_->url("/secret");
    auto res = client.send(Context::background(), std::move(r));
    ASSERT_TRUE(res) << res.error().text();
  }
  // The second request goes over the first one's connection, which saves another handshake.
  EXPECT_EQ(server_->connectionCount(), 1u);
}

// A TLS peer that offers nothing newer than TLS 1.1.
class OldTlsPeer {
 public:
  explicit OldTlsPeer(const test::TestCertificate& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // OpenSSL 3 refuses TLS 1.0 and 1.1 at its default security level, so without level 0 here and
    // in the cipher list this peer could not offer them at all.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    BIO* certBio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
    X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so both can be freed below.
    // A failed parse gives null, stops this chain early and leaves ok_ false.
    ok_ = x509 != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, x509) == 1 &&
          SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
  }
  ~OldTlsPeer() { SSL_CTX_free(ctx_); }
  bool ok() const { return ok_ && listener_.valid(); }
  std::uint16_t port() const { return listener_.port(); }

  // Accepts one connection and runs the handshake; true when it succeeded.
  bool serveOne() {
    auto s = listener_.accept(5s);
    if (!s.valid()) return false;
    // Limits each read in the handshake to 5 s, so a client that connects and says nothing cannot
    // block the thread forever.
    timeval tv{5, 0};
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    // The SSL object only borrows the descriptor; `s` closes it when it goes out of scope.
    SSL_set_fd(ssl, s.fd());
    bool done = SSL_accept(ssl) == 1;
    SSL_free(ssl);
    return done;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  bool ok_ = false;
  LoopbackListener listener_;
};

// Whether this OpenSSL can still speak TLS 1.1 at all (as a client, at security level 0).
bool tls11Available(OldTlsPeer& peer) {
  // Both sides of a handshake wait for each other, so the peer runs on its own thread. This uses
  // up one connection; the real test calls serveOne() again for the next.
  auto server = std::async(std::launch::async, [&] { return peer.serveOne(); });
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  auto s = LoopbackSocket::connectTo(peer.port());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s.fd());
  bool clientOk = SSL_connect(ssl) == 1;
  if (clientOk) SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // Closed before waiting for the peer, so that after a failed handshake its read ends at once
  // instead of running into the timeout.
  s.close();
  return server.get() && clientOk;
}

TEST(HttpsOldPeer, Tls11OnlyPeerIsRefused) {
  auto cert = test::makeTestCertificate();
  OldTlsPeer peer(cert);
  ASSERT_TRUE(peer.ok());
  // If the library cannot complete TLS 1.1 even when asked to, a refused handshake would say
  // nothing about the client, so the test is skipped.
  if (!tls11Available(peer)) GTEST_SKIP() << "this OpenSSL cannot speak TLS 1.1 at all";
  auto server = std::async(std::launch::async, [&] { return peer.serveOne(); });
  auto o = directOptions();
  // The peer's certificate is trusted, which leaves the old protocol version as the reason for the
  // refusal.
  o.trustedRootsPem = cert.certPem;
  HttpClient client(o);
  HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
  auto res = client.send(Context::background(), std::move(r));
  EXPECT_FALSE(server.get()) << "the handshake must not complete";
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), errTlsHandshake)) << res.error().text();
}

TEST(HttpClientProxy, UsesProxyFromTheGivenEnvironment) {
  test::FakeHttpServer proxy;
  std::mutex mu;
  std::string target;
  std::string host;
  proxy.setFallback([&](const test::RecordedRequest& r) {
    std::lock_guard lock(mu);
    target = r.target;
    host = std::string(r.headers.get("Host").value_or(""));
    return test::FakeHttpReply::text(200, "via proxy");
  });
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());  // no scheme: http

  HttpClientOptions o;
  o.timeLimit = 5s;
  // The client asks this function for its variables, so the test needs no change to the real
  // process environment, which all threads share.
  o.environment = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return proxyAddress;
    return std::nullopt;
  };
  HttpClient client(o);
  HttpRequest r;
  // Names under .example are reserved and belong to no real host, so an answer can only have come
  // through the proxy.
  r.url = "http://service.example:8080/path?q=1";
  auto res = client.send(Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "via proxy");
  std::lock_guard lock(mu);
  // A proxy gets the full address in the request line, while Host still names the destination and
  // not the proxy.
  EXPECT_EQ(target, "http://service.example:8080/path?q=1");
  EXPECT_EQ(host, "service.example:8080");
}

TEST(HttpClientProxy, LoopbackBypassesTheProxy) {
  test::FakeHttpServer origin;
  origin.on("GET", "/", test::FakeHttpReply::text(200, "direct"));
  std::uint16_t deadPort = 0;
  {
    // Provides a port with no listener behind it once the scope ends. If the loopback request went
    // to this proxy, it would be refused and the test would fail.
    LoopbackListener dead;
    deadPort = dead.port();
  }
  HttpClientOptions o;
  o.timeLimit = 5s;
  o.environment = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return "http://127.0.0.1:" + std::to_string(deadPort);
    return std::nullopt;
  };
  HttpClient client(o);
  HttpRequest r;
  r.url = origin.url("/");
  auto res = client.send(Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "direct");

  // A proxy for a non-loopback host that is down is a connect error, so the proxy was tried.
  HttpRequest viaDead;
  viaDead.url = "http://service.example/";
  auto failed = client.send(Context::background(), std::move(viaDead));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is(failed.error(), errHttpConnect)) << failed.error().text();
}

}  // namespace
}  // namespace mervik
