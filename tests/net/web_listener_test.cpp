/*
 * Runs a real listener on loopback and checks what its clients see: answers, decoded requests,
 * body and time limits, malformed input and shutdown. A small service with canned answers stands
 * behind it and records what reached it. Well-formed requests mostly go through the HTTP client,
 * while raw sockets send partial, pipelined or broken ones. A listener has to be started before
 * its port is asked for, and the service has to outlive the listener that refers to it.
 */
#include "net/web_listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>

#include "net/http_client.hpp"
#include "net/loopback_socket.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
using test::LoopbackSocket;

HttpClient plainClient() {
  HttpClientOptions o;
  // Without a proxy the requests go straight to the loopback port, and the time limit turns a hung
  // answer into a failed test.
  o.proxy = ProxyMode::None;
  o.timeLimit = 5s;
  return HttpClient(o);
}

Result<HttpResponse> get(HttpClient& client, const std::string& url) {
  HttpRequest r;
  r.url = url;
  return client.send(Context::background(), std::move(r));
}

// A service for the listener's own behaviour: a few paths with fixed answers, one that records
// what it was given, one with a small body limit, and ones whose code fails.
class TestService final : public WebService {
 public:
  // Works from the request's head: an answer set here is sent in place of the one from handle(),
  // and a bodyLimit caps the body handle() may be given. Paths not named here get the default
  // screen and go on to handle().
  RequestScreen screen(const WebRequest& head) override {
    RequestScreen screen;
    if (head.path == "/screen-throws") throw std::runtime_error("screening bug");
    if (head.path == "/early") screen.answer = WebResponse::text(403, "refused early\n");
    if (head.path == "/small") screen.bodyLimit = 100;
    return screen;
  }

  WebResponse handle(WebRequest request) override {
    if (request.path == "/throws") throw std::runtime_error("handler bug");
    if (request.path == "/small") {
      // Counted after the screen has let the body through, so a test can tell a refusal made by
      // the listener from an answer given here.
      handled_++;
      return WebResponse::text(200, std::to_string(request.body.size()));
    }
    if (request.path == "/up") return WebResponse::text(200, "got " + request.body);
    if (request.path == "/sent") {
      auto response = WebResponse::text(200, std::string(200000, 's'));
      // Runs once the answer has been written, possibly after the client has already read it. It
      // uses this service through `this`, and takes the lock that waitForSent() waits on so that
      // the wakeup is not missed.
      response.onSent = [this] {
        std::lock_guard lock(mu_);
        sentCalls_++;
        cv_.notify_all();
      };
      return response;
    }
    if (request.path.starts_with("/q/")) {
      auto response = WebResponse::text(201, "ok");
      response.headers.add("X-Kept", "yes");
      // A line break in a value and a space in a name both break header syntax. Written out as
      // they stand, the first would give the client an extra Injected header; X-Kept shows that a
      // good field beside them survives.
      response.headers.add("X-Bad", "line\r\nInjected: yes");
      response.headers.add("Bad Name", "x");
      std::lock_guard lock(mu_);
      // The request is moved away last, after its path has been compared, and under the lock
      // because seen() reads it from the test's thread.
      seen_ = std::move(request);
      return response;
    }
    return WebResponse::text(200, "root");
  }

  UpgradeDecision upgrade(const WebRequest&) override {
    UpgradeDecision refused;
    refused.refusal = WebResponse::text(404, "not found\n");
    return refused;
  }

  // Returns a copy made under the lock, so the test can examine it without holding anything.
  WebRequest seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int handled() const { return handled_.load(); }
  // True once onSent has run `count` times, waiting at most `limit`.
  bool waitForSent(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so a callback that ran earlier counts too. False
    // means the limit passed first.
    return cv_.wait_for(lock, limit, [&] { return sentCalls_ >= count; });
  }
  int sentCalls() {
    std::lock_guard lock(mu_);
    return sentCalls_;
  }

 private:
  // Guards seen_ and sentCalls_; handled_ is atomic and goes without it.
  std::mutex mu_;
  std::condition_variable cv_;
  WebRequest seen_;
  int sentCalls_ = 0;
  std::atomic<int> handled_{0};
};

class WebListenerTest : public testing::Test {
 protected:
  void startListener(WebListenerOptions options = {}) {
    listener_ = std::make_unique<WebListener>(std::move(options), service_);
    auto started = listener_->start();
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_NE(listener_->port(), 0);
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(listener_->port()) + target;
  }

  // Declared before the listener: members are destroyed in reverse order, so the listener is gone
  // before the service it calls.
  TestService service_;
  std::unique_ptr<WebListener> listener_;
};

TEST_F(WebListenerTest, AnswersWhatTheServiceDecides) {
  startListener();
  auto client = plainClient();
  // An exception from either hook becomes a 500 with a fixed text, so the exception's own message
  // does not reach the client. The last row repeats the first to show that the failures before it
  // did no lasting harm.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"GET", "/", "", 200, "root"},
      {"POST", "/up", "data", 200, "got data"},
      {"GET", "/throws", "", 500, "internal error\n"},
      {"GET", "/screen-throws", "", 500, "internal error\n"},
      {"POST", "/early", "never read", 403, "refused early\n"},
      {"GET", "/", "", 200, "root"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = url(c.target);
    r.body = toBytes(c.body);
    auto res = client.send(Context::background(), std::move(r));
    ASSERT_TRUE(res) << c.method << " " << c.target << ": " << res.error().text();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res->text(), c.answer) << c.method << " " << c.target;
  }
}

// Two requests sent at once on one connection, the first one kept alive: both are answered in
// order, and a HEAD answer has its headers only.
TEST_F(WebListenerTest, PipelinedRequestsOnOneConnection) {
  startListener();
  struct Case {
    const char* method;
    const char* firstBody;
  } cases[] = {{"GET", "root"}, {"HEAD", ""}};
  for (const auto& c : cases) {
    auto s = LoopbackSocket::connectTo(listener_->port());
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(s.send(std::string(c.method) +
                       " / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto all = s.readToClose(5s);
    ASSERT_TRUE(all) << c.method;
    ASSERT_TRUE(all->starts_with("HTTP/1.1 200")) << *all;
    std::size_t headEnd = all->find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << *all;
    // What follows the first blank line tells the two cases apart: after GET it is "root" and then
    // at once the second status line, after HEAD the second status line alone. A body sent for
    // HEAD would be taken for the start of the next answer.
    std::string afterFirst = all->substr(headEnd + 4);
    EXPECT_TRUE(afterFirst.starts_with(std::string(c.firstBody) + "HTTP/1.1 200")) << c.method << ": " << *all;
    EXPECT_TRUE(all->ends_with("\r\n\r\nroot")) << *all;
  }
}

TEST_F(WebListenerTest, DecodesPathQueryAndHeadersAndDropsBrokenFields) {
  startListener();
  auto client = plainClient();
  HttpRequest r;
  r.method = "POST";
  r.url = url("/q/a%20b/%C3%A9?x=1&y=hello+world&z=%26%3D&x=2&flag");
  r.headers.add("X-Custom", "Value One");
  r.headers.add("x-multi", "1");
  r.headers.add("X-Multi", "2");
  r.body = toBytes("payload");
  auto res = client.send(Context::background(), std::move(r));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->headers.get("X-Kept"), "yes");
  EXPECT_FALSE(res->headers.has("X-Bad"));
  EXPECT_FALSE(res->headers.has("Injected"));
  EXPECT_FALSE(res->headers.has("Bad Name"));
  EXPECT_EQ(res->text(), "ok");

  auto seen = service_.seen();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/q/a%20b/%C3%A9?x=1&y=hello+world&z=%26%3D&x=2&flag");
  // %20 becomes a space and %C3%A9 the two bytes of one UTF-8 letter, while `target` above keeps
  // the escapes as sent.
  EXPECT_EQ(seen.path, "/q/a b/\xC3\xA9");
  using Q = std::vector<std::pair<std::string, std::string>>;
  // The query is split before it is decoded, so %26%3D gives the value "&=" and does not start a
  // new field. Both x fields stay in order, and a name without "=" gets an empty value.
  EXPECT_EQ(seen.query, (Q{{"x", "1"}, {"y", "hello world"}, {"z", "&="}, {"x", "2"}, {"flag", ""}}));
  // Of repeated names the first value is returned. A missing query name gives nullopt, whereas a
  // missing header below gives an empty string.
  EXPECT_EQ(seen.queryValue("x"), "1");
  EXPECT_EQ(seen.queryValue("missing"), std::nullopt);
  EXPECT_EQ(seen.header("x-custom"), "Value One");
  EXPECT_EQ(seen.header("missing"), "");
  EXPECT_EQ(seen.headers.getAll("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(seen.peerAddress, "127.0.0.1");
  EXPECT_EQ(seen.body, "payload");
}

TEST_F(WebListenerTest, ServesIpv6Loopback) {
  WebListenerOptions o;
  o.address = "::1";
  listener_ = std::make_unique<WebListener>(o, service_);
  auto started = listener_->start();
  if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << started.error().text();
  auto client = plainClient();
  // The brackets keep the colons of the address apart from the one before the port.
  auto res = get(client, "http://[::1]:" + std::to_string(listener_->port()) + "/q/x");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(service_.seen().peerAddress, "::1");
}

TEST_F(WebListenerTest, LargerBodiesThanTheScreenAllowsGet413) {
  startListener();
  auto client = plainClient();
  // The limit is inclusive: 100 bytes pass and 101 do not. A chunked body announces no length, so
  // there the excess shows only while reading. The 3 MiB row checks that the client still gets its
  // 413 when much of the body is left to send.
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
      // The data and the position are shared, so copies of the callback would go on from the same
      // place.
      auto data = std::make_shared<std::string>(c.size, 'c');
      auto offset = std::make_shared<std::size_t>(0);
      r.bodyReader = [data, offset](std::span<std::uint8_t> buf) -> Result<std::size_t> {
        // At most 7 bytes a call make many small pieces: 101 bytes take 14 full reads and one of
        // 3, and the next read returns 0, which ends the body.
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
  // Only the three accepted bodies may have reached the handler.
  EXPECT_EQ(service_.handled(), expectedHandled);
}

TEST_F(WebListenerTest, DropsSilentAndSlowClients) {
  WebListenerOptions o;
  // Short enough for three drops to happen well inside the 5 s that each read below allows.
  o.headerTimeLimit = 300ms;
  startListener(o);

  auto silent = LoopbackSocket::connectTo(listener_->port());
  ASSERT_TRUE(silent.valid());
  auto slow = LoopbackSocket::connectTo(listener_->port());
  ASSERT_TRUE(slow.valid());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n"));  // and never the blank line

  // An idle keep-alive connection is dropped after the limit as well.
  auto idle = LoopbackSocket::connectTo(listener_->port());
  ASSERT_TRUE(idle.valid());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));

  auto silentEnd = silent.readToClose(5s);
  ASSERT_TRUE(silentEnd) << "the silent client was not dropped";
  // A client that sent nothing is closed without a word, not even an error answer.
  EXPECT_EQ(*silentEnd, "");
  auto slowEnd = slow.readToClose(5s);
  ASSERT_TRUE(slowEnd) << "the slow client was not dropped";
  auto idleEnd = idle.readToClose(5s);
  ASSERT_TRUE(idleEnd) << "the idle client was not dropped";
  EXPECT_NE(idleEnd->find("root"), std::string::npos);

  // The listener still serves others.
  auto client = plainClient();
  auto res = get(client, url("/"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "root");
}

TEST_F(WebListenerTest, MalformedRequestsGetAnErrorAndClose) {
  WebListenerOptions o;
  // Makes the 8000-letter path below exceed the limit, which gives 431 where the other rows are
  // plain syntax errors.
  o.maxHeaderBytes = 4096;
  startListener(o);
  struct Case {
    // A std::string and not a C string, because one row contains zero bytes, at which a C string
    // would end.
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
    auto s = LoopbackSocket::connectTo(listener_->port());
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(s.send(c.request));
    auto answer = s.readToClose(5s);
    ASSERT_TRUE(answer) << "connection left open after: " << c.request.substr(0, 40);
    EXPECT_TRUE(answer->starts_with(c.statusLine)) << c.request.substr(0, 40) << " -> " << answer->substr(0, 40);
    // After broken input the start of the next request can't be found, so the answer has to
    // announce the close that follows.
    EXPECT_NE(answer->find("Connection: close"), std::string::npos) << answer->substr(0, 200);
  }
  auto client = plainClient();
  auto res = get(client, url("/"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->text(), "root");
}

TEST_F(WebListenerTest, AnswersExpectContinueBeforeReadingTheBody) {
  startListener();
  auto s = LoopbackSocket::connectTo(listener_->port());
  ASSERT_TRUE(s.valid());
  ASSERT_TRUE(s.send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(s.readUntilContains(got, "\r\n\r\n", 5s));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
  // The body is held back until the interim answer is here. A listener that waited for the body
  // first would leave both sides waiting, and the read above would run out of time.
  ASSERT_TRUE(s.send("data"));
  ASSERT_TRUE(s.readUntilContains(got, "got data", 5s)) << got;
}

TEST_F(WebListenerTest, OnSentRunsOnceForEachAnswerWritten) {
  startListener();
  auto client = plainClient();
  for (int i = 1; i <= 2; ++i) {
    auto res = get(client, url("/sent"));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body.size(), 200000u);
    // The client can have the whole answer before the listener gets to its callback, so the count
    // is waited for.
    ASSERT_TRUE(service_.waitForSent(i, 5s)) << "answer " << i;
  }
  // Answers without a callback (here the screen's) leave the count alone.
  HttpRequest early;
  early.method = "POST";
  early.url = url("/early");
  auto refused = client.send(Context::background(), std::move(early));
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 403);
  // Stopped before the final count is read, so that an extra callback from the listener's side has
  // had its chance to show.
  listener_->stop();
  EXPECT_EQ(service_.sentCalls(), 2);
}

TEST(WebListenerLifecycle, StopClosesConnectionsAndTheListener) {
  TestService service;
  auto listener = std::make_unique<WebListener>(WebListenerOptions{}, service);
  ASSERT_TRUE(listener->start());
  const std::uint16_t port = listener->port();
  // One client has sent nothing and the other half a head; stopping has to close both without
  // waiting for a request to finish.
  auto idle = LoopbackSocket::connectTo(port);
  ASSERT_TRUE(idle.valid());
  auto half = LoopbackSocket::connectTo(port);
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\n"));
  listener->stop();
  EXPECT_TRUE(idle.readToClose(5s));
  EXPECT_TRUE(half.readToClose(5s));
  listener->stop();  // a second stop does nothing

  // After stop nobody listens.
  auto client = plainClient();
  auto after = get(client, "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(after);
  // A connect error, and not a timeout or an empty answer, shows that the port itself was given
  // up.
  EXPECT_TRUE(is(after.error(), errHttpConnect)) << after.error().text();
}

TEST(WebListenerLifecycle, DestructorStopsWithOpenConnections) {
  TestService service;
  auto listener = std::make_unique<WebListener>(WebListenerOptions{}, service);
  ASSERT_TRUE(listener->start());
  auto idle = LoopbackSocket::connectTo(listener->port());
  ASSERT_TRUE(idle.valid());
  auto half = LoopbackSocket::connectTo(listener->port());
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\n"));
  // No stop() beforehand: the destructor alone has to end the open connections.
  listener.reset();
  EXPECT_TRUE(idle.readToClose(5s));
  EXPECT_TRUE(half.readToClose(5s));
}

TEST(WebListenerLifecycle, StartFailures) {
  TestService service;
  WebListener first(WebListenerOptions{}, service);
  ASSERT_TRUE(first.start());
  WebListenerOptions samePort;
  // The first listener still holds this port, so the second must fail in start() and say so.
  samePort.port = first.port();
  WebListener second(samePort, service);
  auto busy = second.start();
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().text().find("cannot listen"), std::string::npos) << busy.error().text();

  WebListenerOptions badAddress;
  badAddress.address = "not-an-address";
  EXPECT_FALSE(WebListener(badAddress, service).start());

  EXPECT_FALSE(first.start());  // already running
}

}  // namespace
}  // namespace mervik
