// File bodies of the web listener: a response may name an open file and a part of it, and the
// listener streams that part in chunks instead of taking the bytes from memory.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "net/http_client.hpp"
#include "net/loopback_socket.hpp"
#include "net/web_listener.hpp"
#include "support/temp_dir.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
using test::LoopbackSocket;

// Several listener chunks long, and not a multiple of any of them.
constexpr std::size_t kFileSize = 700 * 1024 + 13;
constexpr std::uint64_t kBigSize = 64 * 1024 * 1024;

Bytes patterned(std::size_t size) {
  Bytes out(size);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// "/file?offset=&length=" answers that part of the file; "/short" announces more than the file
// holds; "/text" is an ordinary string body.
class FileService final : public WebService {
 public:
  FileService(std::filesystem::path file, std::filesystem::path big) : file_(std::move(file)), big_(std::move(big)) {}

  RequestScreen screen(const WebRequest&) override { return {}; }

  WebResponse handle(WebRequest request) override {
    if (request.path == "/text") return WebResponse::text(200, "plain");
    UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return WebResponse::text(500, "cannot open\n");
    WebResponse r;
    r.headers.set("Content-Type", "application/octet-stream");
    WebFileBody body;
    body.fd = std::make_shared<const UniqueFd>(std::move(fd));
    body.offset = std::stoull(std::string(request.queryValue("offset").value_or("0")));
    body.length = std::stoull(std::string(request.queryValue("length").value_or(std::to_string(kFileSize))));
    if (request.path == "/short") body.length = kFileSize + 100;
    if (request.path == "/big") {
      // More than the socket buffers hold, so the sending side meets a client that has gone.
      body.fd = std::make_shared<const UniqueFd>(::open(big_.c_str(), O_RDONLY | O_CLOEXEC));
      body.length = kBigSize;
    }
    r.file = std::move(body);
    r.onSent = [this] { sent_++; };
    return r;
  }

  UpgradeDecision upgrade(const WebRequest&) override {
    UpgradeDecision refused;
    refused.refusal = WebResponse::text(404, "not found\n");
    return refused;
  }

  int sent() const { return sent_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path big_;
  std::atomic<int> sent_{0};
};

class WebListenerFileBodyTest : public testing::Test {
 protected:
  void SetUp() override {
    content_ = patterned(kFileSize);
    auto written = dir_.write("content.bin", content_);
    ASSERT_TRUE(written) << written.error().text();
    const auto big = dir_.path() / "big.bin";
    {
      UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kBigSize)), 0);  // sparse: reads as zeros
    }
    service_ = std::make_unique<FileService>(*written, big);
    listener_ = std::make_unique<WebListener>(WebListenerOptions{}, *service_);
    auto started = listener_->start();
    ASSERT_TRUE(started) << started.error().text();
  }
  void TearDown() override {
    if (listener_) listener_->stop();
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(listener_->port()) + target;
  }
  Result<HttpResponse> get(const std::string& target, const std::string& method = "GET") {
    HttpClientOptions o;
    o.proxy = ProxyMode::None;
    o.timeLimit = 10s;
    HttpClient client(o);
    HttpRequest r;
    r.method = method;
    r.url = url(target);
    r.maxResponseBytes = 4 * kFileSize;
    return client.send(Context::background(), std::move(r));
  }

  test::TempDir dir_;
  Bytes content_;
  std::unique_ptr<FileService> service_;
  std::unique_ptr<WebListener> listener_;
};

TEST_F(WebListenerFileBodyTest, StreamsTheNamedPartOfTheFile) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
  } cases[] = {{0, kFileSize}, {1, 10}, {300000, 400000}, {kFileSize - 1, 1}, {5, 0}};
  for (const auto& c : cases) {
    auto res = get("/file?offset=" + std::to_string(c.offset) + "&length=" + std::to_string(c.length));
    ASSERT_TRUE(res) << c.offset << "+" << c.length << ": " << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.get("Content-Length").value_or(""), std::to_string(c.length));
    ASSERT_EQ(res->body.size(), c.length) << c.offset;
    EXPECT_TRUE(std::equal(res->body.begin(), res->body.end(), content_.begin() + static_cast<std::ptrdiff_t>(c.offset)))
        << c.offset << "+" << c.length;
  }
}

// HEAD announces the length and sends no body, so the next answer on the connection is intact.
TEST_F(WebListenerFileBodyTest, HeadAnnouncesTheLengthWithoutTheBody) {
  auto s = LoopbackSocket::connectTo(listener_->port());
  ASSERT_TRUE(s.valid());
  ASSERT_TRUE(s.send("HEAD /file?length=1234 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto all = s.readToClose(5s);
  ASSERT_TRUE(all);
  const auto firstEnd = all->find("\r\n\r\n");
  ASSERT_NE(firstEnd, std::string::npos) << *all;
  const std::string head = all->substr(0, firstEnd);
  EXPECT_NE(head.find("Content-Length: 1234"), std::string::npos) << head;
  EXPECT_TRUE(all->substr(firstEnd + 4).starts_with("HTTP/1.1 200")) << *all;
  EXPECT_TRUE(all->ends_with("\r\n\r\nplain")) << *all;
}

// A file that turns out shorter than its announced length cuts the connection: the client sees
// a broken body, never a complete-looking one.
TEST_F(WebListenerFileBodyTest, AFileEndingEarlyCutsTheConnection) {
  auto res = get("/short");
  EXPECT_FALSE(res) << "status " << res->status << ", " << res->body.size() << " bytes";
  // The listener goes on serving.
  auto next = get("/text");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->text(), "plain");
}

// A client that leaves in the middle of a large body ends only its own connection (no signal
// takes the process down), and the listener serves the next client.
TEST_F(WebListenerFileBodyTest, AClientLeavingMidBodyEndsOnlyItsConnection) {
  for (int i = 0; i < 3; ++i) {
    auto s = LoopbackSocket::connectTo(listener_->port());
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(s.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head;
    ASSERT_TRUE(s.readUntilContains(head, "\r\n\r\n", 5s)) << i;
    EXPECT_NE(head.find("Content-Length: 67108864"), std::string::npos) << head.substr(0, 300);
    s.close();
  }
  auto next = get("/text");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->text(), "plain");
}

// Several file answers in a row on one kept-alive connection, then a string one.
TEST_F(WebListenerFileBodyTest, KeepsTheConnectionAliveAfterAFileBody) {
  HttpClientOptions o;
  o.proxy = ProxyMode::None;
  o.timeLimit = 10s;
  HttpClient client(o);
  for (const char* target : {"/file?offset=7&length=300000", "/file?offset=0&length=3", "/text"}) {
    HttpRequest r;
    r.url = url(target);
    auto res = client.send(Context::background(), std::move(r));
    ASSERT_TRUE(res) << target << ": " << res.error().text();
    EXPECT_EQ(res->status, 200) << target;
  }
  EXPECT_EQ(service_->sent(), 2);
}

}  // namespace
}  // namespace mervik
