/*
 * Accepts loopback connections on one thread and runs the test's handler for each on a further
 * thread, with blocking-style reads and writes built from short polls. Each wait lasts at most one
 * slice before the shared stop flag is looked at again, which is what lets stop() join the
 * threads. A handler usually calls readHead(), then readBytes() or acceptWebSocket(), then send();
 * bytes received too early pass between the reads through pending_. The frame helpers only build
 * strings, which the handler sends itself.
 */
#include "support/fake_raw_tcp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "net/http_headers.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"

namespace mervik::test {
namespace {

// How often a blocked wait looks at the stop flag.
constexpr int kSliceMillis = 20;
constexpr std::size_t kMaxHead = 64 * 1024;

// Waits for `events` on `fd` for at most `millis`; the revents, 0 on time-out.
short waitFor(int fd, short events, int millis) {
  pollfd p{fd, events, 0};
  int n = ::poll(&p, 1, millis);
  return n > 0 ? p.revents : 0;
}

}  // namespace

// Starts at the first line break, so the request line is never taken for a header, and ends at the
// empty line that closes the head. The first match wins, with the spaces around its value removed.
std::string headerOf(const std::string& head, std::string_view name) {
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    const std::size_t lineStart = start + 2;
    const std::size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string::npos || lineEnd == lineStart) break;
    const std::string_view line(head.data() + lineStart, lineEnd - lineStart);
    const std::size_t colon = line.find(':');
    // Equal lengths are checked before the characters, so std::equal stays inside the line.
    // Setting bit 0x20 makes ASCII letters lower case: 'K' (0x4B) and 'k' (0x6B) both give 0x6B.
    if (colon != std::string_view::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
    start = lineEnd;
  }
  return {};
}

RawConnection::RawConnection(int fd, std::size_t index, const std::atomic<bool>& stopping)
    : fd_(fd), index_(index), stopping_(stopping) {}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the descriptor as gone, so the destructor does not close a number the system may have
  // given to another socket by then.
  fd_ = -1;
}

std::optional<std::string> RawConnection::readHead(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string head = std::move(pending_);
  pending_.clear();
  char buffer[4096];
  while (fd_ >= 0 && !stopping() && std::chrono::steady_clock::now() < until) {
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      // One recv can bring the start of the body along with the head. Those bytes wait here for
      // the next readHead() or readBytes().
      pending_ = head.substr(end + 4);
      head.resize(end + 4);
      return head;
    }
    if (head.size() > kMaxHead) return std::nullopt;
    // A hang-up or error also goes on to recv, which then reports the end of the connection;
    // otherwise the loop would spin until the timeout.
    if ((waitFor(fd_, POLLIN, kSliceMillis) & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Takes the bytes left in pending_ first and puts any surplus back. With n = 10, 4 bytes pending
// and 8 received, `out` holds 12: 10 are returned and 2 kept.
std::optional<std::string> RawConnection::readBytes(std::size_t n, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  char buffer[16384];
  while (out.size() < n) {
    if (fd_ < 0 || stopping() || std::chrono::steady_clock::now() >= until) return std::nullopt;
    if ((waitFor(fd_, POLLIN, kSliceMillis) & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  pending_ = out.substr(n);
  out.resize(n);
  return out;
}

// Reads the socket only and leaves pending_ untouched. Running out of time with the socket still
// open gives true.
bool RawConnection::drain(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  while (fd_ >= 0 && !stopping() && std::chrono::steady_clock::now() < until) {
    if ((waitFor(fd_, POLLIN, kSliceMillis) & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
  }
  return fd_ >= 0;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0 || stopping()) return false;
    const short ready = waitFor(fd_, POLLOUT, kSliceMillis);
    if (ready & (POLLHUP | POLLERR)) return false;
    if ((ready & POLLOUT) == 0) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process. The kernel may take only part of the bytes, so the loop sends the
    // rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    sent_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopping() && std::chrono::steady_clock::now() < until) {
    // Sleeps in slices to notice a stop early: 50 ms becomes about 20, 20 and 10.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(kSliceMillis), until - std::chrono::steady_clock::now()));
  }
  return !stopping();
}

bool RawConnection::acceptWebSocket(const std::string& head, std::string_view extraHeaders) {
  // RFC 6455 has the server append this fixed GUID to the client's key; the Base64 of the SHA-1
  // digest proves that it understood the upgrade.
  const std::string key = headerOf(head, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  const std::string accept = base64Encode(ByteView(digest, sizeof digest));
  return send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + accept + "\r\n" + std::string(extraHeaders) + "\r\n");
}

// Uses the shortest length form: 125 fits in the second byte, 300 becomes 126, 0x01, 0x2C, and
// 65536 becomes 127 with eight bytes, highest first. Nothing ties `length` to what is sent
// afterwards, so a test can announce more than it delivers.
std::string wsFrameHeader(std::uint8_t opcode, std::uint64_t length, bool fin) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return out;
}

std::string wsTextFrame(std::string_view text) { return wsFrameHeader(0x1, text.size()) + std::string(text); }

FakeRawTcpServer::FakeRawTcpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("raw server: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Port 0 lets the system choose, and getsockname reads the choice back. The destructor does not
  // run when a constructor throws, so the socket is closed by hand on failure.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("raw server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeRawTcpServer::~FakeRawTcpServer() { stop(); }

std::string FakeRawTcpServer::url(std::string_view scheme, std::string_view pathAndQuery) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
}

std::size_t FakeRawTcpServer::connectionCount() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool FakeRawTcpServer::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

void FakeRawTcpServer::acceptLoop() {
  while (!stopping_.load()) {
    if ((waitFor(listener_, POLLIN, kSliceMillis) & POLLIN) == 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    const std::size_t index = accepted_++;
    handlers_.emplace_back([this, fd, index] {
      RawConnection connection(fd, index, stopping_);
      handler_(connection);
      // Added once the handler has returned, so a connection still being served is not yet in the
      // total.
      totalSent_ += connection.bytesSent();
    });
    cv_.notify_all();
  }
}

// The acceptor is joined first, so no handler thread can be added after the swap, and the listener
// is closed only when nobody polls it any more. Handlers are joined without mu_, since one may be
// asking for connectionCount(). A handler must not call stop() itself: it would join its own
// thread.
void FakeRawTcpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mu_);
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
  ::close(listener_);
}

}  // namespace mervik::test
