/*
 * Answers registration tickets on a loopback UDP socket from a single thread. start() readies the
 * socket and a wake pipe before it launches serve(), which sleeps until either has something to
 * read. stop() writes to the pipe, waits for the thread and only then closes the socket. The
 * counters are atomic because they can be read while the thread is counting.
 */
#include "devserver/voice/udp_endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.hpp"

namespace mervik::devserver {

namespace {

// Has to be called straight after the failing call, before anything else changes errno.
Error systemError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

VoiceUdpEndpoint::VoiceUdpEndpoint(const VoiceTickets& tickets, const Clock& clock) : tickets_(tickets), clock_(clock) {}

// Destroying a std::thread that is still joinable would terminate the program.
VoiceUdpEndpoint::~VoiceUdpEndpoint() { stop(); }

Result<void> VoiceUdpEndpoint::start() {
  // A valid socket marks the endpoint as started; stop() resets it, so it can be started again.
  if (socket_.valid()) return fail("the voice endpoint was already started");
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return fail(systemError("opening the voice UDP socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname() below reads the port it gave.
  address.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(systemError("binding the voice UDP socket"));
  }
  socklen_t length = sizeof address;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(systemError("reading the voice UDP port"));
  }
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(systemError("making the voice endpoint's wake pipe"));
  wakeRead_.reset(pipeEnds[0]);
  wakeWrite_.reset(pipeEnds[1]);
  // Set only once the steps that can fail are done, so a failed start leaves no socket behind. The
  // thread comes last, as it reads these members at once.
  socket_ = std::move(s);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void VoiceUdpEndpoint::stop() {
  if (!thread_.joinable()) return;
  const char byte = 0;
  // The pipe is empty and ours alone, so the one byte always fits.
  [[maybe_unused]] auto written = ::write(wakeWrite_.get(), &byte, 1);
  // The socket must outlast the thread, which could otherwise poll a closed or reused descriptor.
  thread_.join();
  socket_.reset();
}

void VoiceUdpEndpoint::serve() {
  // One datagram larger than a reply is enough to tell that it is no ticket.
  std::uint8_t buffer[kVoiceTicketSize + 1];
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logf("devserver: voice endpoint poll failed: %s", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    // Drain what has arrived; the socket does not block.
    for (int n = 0; n < 64; ++n) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      // MSG_TRUNC returns the datagram's real length even when it was cut to fit, so a long one
      // fails the size test.
      const ssize_t got = ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 0) break;
      auto rawId = static_cast<std::size_t>(got) == kVoiceTicketSize && from.sin_family == AF_INET
                       ? tickets_.checkTicket(ByteView(buffer, kVoiceTicketSize), clock_.unixMillis())
                       : std::nullopt;
      if (!rawId) {
        ++refused_;
        continue;
      }
      VoiceAddress source;
      // The address is already in network order, so its bytes copy as 127, 0, 0, 1; the port has
      // to be converted.
      std::memcpy(source.ip.data(), &from.sin_addr.s_addr, 4);
      source.port = ntohs(from.sin_port);
      const Bytes reply = tickets_.issueReply(*rawId, source, clock_.unixMillis());
      // A reply that could not be sent counts neither as answered nor as refused.
      if (::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                   fromLength) == static_cast<ssize_t>(reply.size())) {
        ++answered_;
      }
    }
  }
}

}  // namespace mervik::devserver
