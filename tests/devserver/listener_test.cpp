// Malformed and hostile traffic at the devserver's listener: clear 4xx answers and close codes,
// bounded waits, and a server that keeps serving afterwards.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devserver_fixture.hpp"

namespace mervik::test {
namespace {

// A raw TCP connection to the server, for bytes no well-behaved client sends.
class RawConnection {
 public:
  // Connects a blocking IPv4 socket to the given port on the loopback interface. A failed socket
  // or connect call does not throw; it leaves connected_ false, which is why the tests assert
  // connected() before they send anything.
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // A stream socket may take part of the data, so the loop drops the n bytes accepted and offers
  // the rest again. An error ends the sending quietly: the server may answer and close before it
  // has read a large request, and the test judges the answer, not the upload.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
      // SIGPIPE and by default end the whole test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes, or what arrived within `patience`.
  std::string readAll(std::chrono::milliseconds patience = kPatience, bool* closed = nullptr) {
    std::string out;
    // One deadline covers the whole call, so a server that trickles bytes cannot stretch the wait
    // beyond `patience`.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than a millisecond counts as nothing left. Stopping here
      // also keeps a negative timeout away from poll, which would take it as wait forever.
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result an error such as a reset. Both count as
      // closed, because a server that drops a connection with unread input may cause a reset.
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  void closeNow() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The prefix "HTTP/1.1 " is nine characters long, so the code sits at offsets 9 to 11 and twelve
// characters are the minimum: "HTTP/1.1 431" gives 431. Empty or foreign text gives 0, which
// matches no expected status and so fails the comparison.
int statusOf(const std::string& response) {
  if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(response.substr(9, 3));
}

class ListenerTest : public DevServerFixture {};

TEST_F(ListenerTest, AnswersBrokenRequestsWithClearStatuses) {
  struct Case {
    std::string request;
    int status;
  };
  // The 413 case announces a body of 5,000,000 bytes but sends none, so the refusal has to come
  // from Content-Length alone. The 426 case is a plain GET on the chat path, and the last one is a
  // complete WebSocket handshake on an unknown path, which must still end in 404.
  const std::vector<Case> cases = {
      {"NONSENSE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40 * 1024, 'a') + "\r\n\r\n", 431},
      {"POST /api/desktop/email HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", 413},
      {"GET /ws/account HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 426},
      {"GET /no/such/page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"GET /ws/elsewhere HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       404},
  };
  for (const auto& c : cases) {
    // A new connection per case keeps the answers apart, since readAll collects whatever arrives
    // until the close or the timeout.
    RawConnection raw(server().port());
    ASSERT_TRUE(raw.connected());
    raw.send(c.request);
    EXPECT_EQ(statusOf(raw.readAll(kPatience)), c.status) << c.request.substr(0, 60);
  }
  // An ordinary request after the broken ones shows that none of them took the server down.
  EXPECT_EQ(http().get("/").status, 200);
}

TEST_F(ListenerTest, DropsClientsThatNeverFinishTheirHeaders) {
  RawConnection raw(server().port());
  ASSERT_TRUE(raw.connected());
  // The empty line that ends the headers is left out, so the request stays incomplete and the
  // server's own time limit has to end it.
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n");
  bool closed = false;
  const auto started = std::chrono::steady_clock::now();
  raw.readAll(kPatience, &closed);
  // readAll also returns when patience runs out, so the flag is what tells a close by the server
  // from a mere timeout.
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);
}

TEST_F(ListenerTest, ClosesWebSocketsThatBreakTheProtocol) {
  const Account a = account("ws@example.org", "Протокол");
  struct Case {
    std::string payload;
    std::uint16_t code;
  };
  // Not JSON at all: 1007; larger than the read limit: 1009.
  const std::vector<Case> cases = {{"this is not json", 1007}, {std::string(300 * 1024, 'x'), 1009}};
  // The close ends the connection, so the second payload needs a client of its own. Waiting for
  // "state" first makes sure the session is running and the close code is the reply to the
  // payload.
  for (const auto& c : cases) {
    auto client = chat(a);
    ASSERT_NE(client, nullptr);
    client->expect("state");
    client->sendRaw(c.payload);
    ASSERT_TRUE(client->waitEnded());
    EXPECT_EQ(client->closeCode(), c.code);
  }
  // A JSON command the server does not know is answered, not fatal.
  auto client = chat(a);
  client->expect("state");
  client->send({{"type", "teleport"}, {"clientTag", "abc"}});
  auto error = client->expect("error");
  // The error repeats the command and the clientTag, which lets a client match it to the request
  // that failed.
  EXPECT_EQ(str(error, "command"), "teleport");
  EXPECT_EQ(str(error, "clientTag"), "abc");
  EXPECT_FALSE(str(error, "text").empty());
}

TEST_F(ListenerTest, StopsWithClientsConnected) {
  const Account a = account("stop@example.org", "Стоп");
  auto client = chat(a);
  client->expect("state");
  // This connection sends nothing at all. Together with the open chat it checks that stopping
  // waits neither for a silent peer nor for a live WebSocket.
  RawConnection idle(server().port());
  ASSERT_TRUE(idle.connected());
  const auto started = std::chrono::steady_clock::now();
  stopServer();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience);
  EXPECT_TRUE(client->waitEnded());
  // 1001 is the WebSocket code for an endpoint that is going away, so the client sees an orderly
  // shutdown and not a broken connection.
  EXPECT_EQ(client->closeCode(), 1001);
}

}  // namespace
}  // namespace mervik::test
