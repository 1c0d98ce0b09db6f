#pragma once
// The voice server's UDP registration endpoint on 127.0.0.1: every datagram that is a genuine,
// unexpired ticket is answered with the 63-byte registration reply naming the address and port
// it came from, so the client learns the address its peers can reach it at. Anything else is
// counted and dropped unanswered (a forged datagram cannot make the endpoint send anything).
// Voice packets between participants never pass through here. One thread serves the socket;
// stop() (or destruction) ends it. Thread-safe.

#include <atomic>
#include <cstdint>
#include <thread>

#include "devserver/clock.hpp"
#include "devserver/voice/voice_tickets.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace mervik::devserver {

class VoiceUdpEndpoint {
 public:
  // `tickets` and `clock` must outlive the endpoint.
  VoiceUdpEndpoint(const VoiceTickets& tickets, const Clock& clock);
  ~VoiceUdpEndpoint();
  VoiceUdpEndpoint(const VoiceUdpEndpoint&) = delete;
  VoiceUdpEndpoint& operator=(const VoiceUdpEndpoint&) = delete;

  // Binds 127.0.0.1 on a port the system chooses and starts serving.
  [[nodiscard]] Result<void> start();
  // Idempotent; returns once the serving thread has ended.
  void stop();

  std::uint16_t port() const { return port_; }
  std::uint64_t answered() const { return answered_.load(); }
  std::uint64_t refused() const { return refused_.load(); }

 private:
  void serve();

  const VoiceTickets& tickets_;
  const Clock& clock_;
  UniqueFd socket_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace mervik::devserver
