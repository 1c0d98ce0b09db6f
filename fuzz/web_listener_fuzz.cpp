// The local routes' HTTP front on any bytes a local client may send: the listener behind the
// page, the bridge and the media routes, on loopback, fed one connection per input (then the
// sending side closed). It never crashes or hangs; every request it hands on has a method, a
// path starting with "/", header names it could send back and a body within the limit; a
// range request is answered from the resource's bytes only.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "net/http_ranges.hpp"
#include "net/web_listener.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kBodyLimit = 4096;

void checkHead(const mervik::WebRequest& head) {
  check(!head.method.empty());
  check(!head.path.empty() && head.path.front() == '/');
  for (const auto& field : head.headers) check(mervik::validHttpFieldName(field.name));
}

class Service final : public mervik::WebService {
 public:
  mervik::RequestScreen screen(const mervik::WebRequest& head) override {
    checkHead(head);
    mervik::RequestScreen screen;
    screen.bodyLimit = kBodyLimit;
    if (head.path == "/early") screen.answer = mervik::WebResponse::text(403, "refused\n");
    return screen;
  }

  mervik::WebResponse handle(mervik::WebRequest request) override {
    checkHead(request);
    check(request.body.size() <= kBodyLimit);
    const std::string resource(1000, 'r');
    mervik::HttpResourceInfo info;
    info.size = resource.size();
    info.etag = "\"v1\"";
    info.lastModified = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
    const auto decision = mervik::evaluateRangeRequest(request.method, request.headers, info);
    check(decision.offset + decision.length <= resource.size());
    mervik::WebResponse response;
    response.status = decision.status;
    response.headers = decision.headers;
    if (request.method != "HEAD") response.body = resource.substr(decision.offset, decision.length);
    return response;
  }

  mervik::UpgradeDecision upgrade(const mervik::WebRequest& head) override {
    checkHead(head);
    mervik::UpgradeDecision decision;
    if (head.path != "/bridge") {
      decision.refusal = mervik::WebResponse::text(404, "404 page not found\n");
      return decision;
    }
    decision.open = [](std::shared_ptr<mervik::WebSocketPeer> peer) -> std::shared_ptr<mervik::WebSocketHandler> {
      struct Echo final : mervik::WebSocketHandler {
        std::shared_ptr<mervik::WebSocketPeer> peer;
        void onMessage(std::string_view text) override { peer->send(std::string(text)); }
        void onClose() override { peer.reset(); }
      };
      auto echo = std::make_shared<Echo>();
      echo->peer = std::move(peer);
      return echo;
    };
    return decision;
  }
};

std::uint16_t port() {
  static Service service;
  static mervik::WebListener listener = [] {
    mervik::WebListenerOptions options;
    options.ioThreads = 1;
    options.workerThreads = 1;
    options.maxHeaderBytes = 4096;
    options.maxWebSocketMessage = 4096;
    options.headerTimeLimit = std::chrono::seconds(2);
    options.bodyTimeLimit = std::chrono::seconds(2);
    options.webSocketIdleTimeout = std::chrono::seconds(2);
    return mervik::WebListener(options, service);
  }();
  static const bool started = [] {
    check(listener.start().has_value());
    return true;
  }();
  (void)started;
  return listener.port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  // A long run opens millions of connections, each leaving a TIME_WAIT behind: they must not
  // use up the ephemeral ports other programs on this machine connect from. Each connection
  // comes from its own loopback address, with its port picked at connect time for that address
  // alone (IP_BIND_ADDRESS_NO_PORT), so the ports stay free for every other address.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  static std::uint32_t sources = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7f020000u | (++sources & 0xffffu));
  ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may refuse and close early
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The listener ends the connection after answering what it got; its own time limits bound
  // a request that never completes, so the wait here is only a backstop.
  char buffer[4096];
  for (int rounds = 0; rounds < 1000; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
