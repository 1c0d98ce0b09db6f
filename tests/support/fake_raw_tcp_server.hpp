#pragma once
// A loopback TCP server (127.0.0.1, a port the system picks) that hands each accepted
// connection to a test's function on a thread of its own, for peers that misbehave below the
// protocol: answers that never end, trickle a byte at a time, announce one size and send
// another, or cut a WebSocket frame in half. The function speaks the protocol itself with the
// helpers here; every wait in them is bounded and ends early once the server stops.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mervik::test {

class RawConnection {
 public:
  RawConnection(int fd, std::size_t index, const std::atomic<bool>& stopping);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Which accepted connection this is (from 0).
  std::size_t index() const { return index_; }
  // Reads up to the end of a request head ("\r\n\r\n"); nullopt when the peer closed, the head
  // grew past 64 KiB, `timeout` passed or the server stopped.
  std::optional<std::string> readHead(std::chrono::milliseconds timeout);
  // Reads exactly `n` bytes (a request body after its head); nullopt as readHead.
  std::optional<std::string> readBytes(std::size_t n, std::chrono::milliseconds timeout);
  // Reads and drops whatever arrives for up to `timeout`; false once the peer closed.
  bool drain(std::chrono::milliseconds timeout);
  // Sends every byte; false once the peer is gone or the server stopped.
  bool send(std::string_view bytes);
  // Waits `d` (or less when the server stops); false when it stopped.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const { return stopping_.load(); }
  std::uint64_t bytesSent() const { return sent_; }
  // Answers the WebSocket upgrade request `head` with 101 and its Sec-WebSocket-Accept.
  bool acceptWebSocket(const std::string& head, std::string_view extraHeaders = {});
  // Ends the TCP connection at once.
  void close();

 private:
  int fd_;
  const std::size_t index_;
  const std::atomic<bool>& stopping_;
  std::uint64_t sent_ = 0;
  std::string pending_;  // bytes read past a head
};

// The value of header `name` (any letter case) in a request head; "" when it has none.
std::string headerOf(const std::string& head, std::string_view name);

// The header of an unmasked server frame with `opcode` announcing `length` payload bytes.
std::string wsFrameHeader(std::uint8_t opcode, std::uint64_t length, bool fin = true);
// A whole unmasked text frame.
std::string wsTextFrame(std::string_view text);

class FakeRawTcpServer {
 public:
  using Handler = std::function<void(RawConnection& connection)>;
  // Listens at once; throws std::runtime_error when it cannot.
  explicit FakeRawTcpServer(Handler handler);
  ~FakeRawTcpServer();
  FakeRawTcpServer(const FakeRawTcpServer&) = delete;
  FakeRawTcpServer& operator=(const FakeRawTcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>" followed by `pathAndQuery`.
  std::string url(std::string_view scheme, std::string_view pathAndQuery = "/") const;
  std::size_t connectionCount() const;
  bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
  // Bytes the handlers have sent so far, over all connections.
  std::uint64_t bytesSent() const { return totalSent_.load(); }
  // Ends every wait of the handlers, joins their threads and closes the listener.
  void stop();

 private:
  void acceptLoop();

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> totalSent_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t accepted_ = 0;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace mervik::test
