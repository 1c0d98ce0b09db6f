#pragma once
// Test helpers for transports on loopback: a clock the test moves, a peer harness that drains a
// transport's events (and can play the owner and the server's relay), a plain UDP socket that
// plays a peer or the server's endpoint, and packets sealed as a peer would seal them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/direct/packet.hpp"
#include "core/direct/sealing.hpp"
#include "core/direct/transport.hpp"
#include "util/crypto/x25519.hpp"

namespace mervik::direct::test {

using namespace std::chrono_literals;

// Generous for what must happen; short only where something must not happen.
inline constexpr auto kPatience = 10s;
inline constexpr auto kQuiet = 150ms;

// Time that moves only when the test says so. Starts at the real time so that "never" (the
// zero time point) stays far in the past.
class FakeClock {
 public:
  TimePoint now() const { return base_ + Clock::duration(offset_.load()); }
  void advance(Clock::duration by) { offset_ += by.count(); }

 private:
  const TimePoint base_ = Clock::now();
  std::atomic<Clock::rep> offset_{0};
};

// Settings for tests: loopback only, a fast tick, the fake clock.
Transport::Settings testSettings(const std::shared_ptr<FakeClock>& clock);

std::shared_ptr<Transport> mustCreate(Transport::Settings settings);

Bytes makeFrame(std::uint8_t seed);

// Drains one transport's events on its own thread and keeps them. Relay events go to `relay`
// when set (the test playing owner and server), else they are kept like the others.
class EventLog {
 public:
  using RelayHandler = std::function<void(const Event&)>;
  explicit EventLog(std::shared_ptr<Transport> transport, RelayHandler relay = {});
  ~EventLog();

  // Waits until an event matching `match` was received (counting from the beginning of the log)
  // and returns it; nullopt after kPatience.
  std::optional<Event> waitFor(const std::function<bool(const Event&)>& match);
  std::size_t count(const std::function<bool(const Event&)>& match);
  std::vector<std::string> routes(const std::string& peer);
  // Waits until `peer`'s latest route is `route`.
  bool waitRoute(const std::string& peer, std::string_view route);

 private:
  std::shared_ptr<Transport> transport_;
  RelayHandler relay_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits up to kPatience for `condition`, polling: for counters that have no event.
bool eventually(const std::function<bool()>& condition);

// A plain UDP socket on 127.0.0.1 that plays a peer or the server's endpoint.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void sendTo(std::uint16_t port, ByteView datagram) const;
  // The next datagram, from whichever port; nullopt after `wait`.
  std::optional<Bytes> receive(std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience),
                               std::uint16_t* fromPort = nullptr) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A participant that the test plays by hand: its id, keys and the two directions towards one
// transport.
struct HandPeer {
  std::string id;
  X25519KeyPair keys;
  std::optional<PacketCipher> toThem;    // sealing as this peer, towards the transport
  std::optional<PacketCipher> fromThem;  // opening what the transport sends this peer

  static HandPeer make(std::string id, ByteView transportKey, const std::string& transportId);
  Bytes seal(Kind kind, std::uint64_t sequence, ByteView payload) const;
  Bytes publicKey() const { return Bytes(keys.publicKey().begin(), keys.publicKey().end()); }
};

// --- implementation ---
inline Transport::Settings testSettings(const std::shared_ptr<FakeClock>& clock) {
  Transport::Settings settings;
  settings.bindAddress = "127.0.0.1";
  settings.tickInterval = 5ms;
  settings.clock = [clock] { return clock->now(); };
  return settings;
}

inline std::shared_ptr<Transport> mustCreate(Transport::Settings settings) {
  Result<std::shared_ptr<Transport>> transport = Transport::New(std::move(settings));
  if (!transport) {
    ADD_FAILURE() << transport.error().text();
    return nullptr;
  }
  return *transport;
}

inline Bytes makeFrame(std::uint8_t seed) {
  Bytes frame(kFrameSize);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(seed + i * 31);
  return frame;
}

inline EventLog::EventLog(std::shared_ptr<Transport> transport, RelayHandler relay)
    : transport_(std::move(transport)), relay_(std::move(relay)) {
  thread_ = std::thread([this] {
    while (!stop_) {
      std::optional<Event> event = transport_->Events().pop(Clock::now() + 20ms);
      if (!event) {
        if (transport_->Done().closed()) return;
        continue;
      }
      if (relay_ && event->Type == kEventRelay) {
        relay_(*event);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(*event));
      }
      changed_.notify_all();
    }
  });
}

inline EventLog::~EventLog() {
  stop_ = true;
  thread_.join();
}

inline std::optional<Event> EventLog::waitFor(const std::function<bool(const Event&)>& match) {
  std::unique_lock lock(mu_);
  std::optional<Event> found;
  changed_.wait_for(lock, kPatience, [&] {
    const auto it = std::find_if(events_.begin(), events_.end(), match);
    if (it != events_.end()) found = *it;
    return found.has_value();
  });
  return found;
}

inline std::size_t EventLog::count(const std::function<bool(const Event&)>& match) {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), match));
}

inline std::vector<std::string> EventLog::routes(const std::string& peer) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Event& event : events_) {
    if (event.Type == kEventRoute && event.From == peer) out.push_back(toText(event.Data));
  }
  return out;
}

inline bool EventLog::waitRoute(const std::string& peer, std::string_view route) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kPatience, [&] {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->Type == kEventRoute && it->From == peer) return asText(it->Data) == route;
    }
    return false;
  });
}

inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

inline UdpPeer::UdpPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot bind a UDP socket on 127.0.0.1";
    return;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

inline UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

inline void UdpPeer::sendTo(std::uint16_t port, ByteView datagram) const {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  EXPECT_EQ(sent, static_cast<ssize_t>(datagram.size()));
}

inline std::optional<Bytes> UdpPeer::receive(std::chrono::milliseconds wait, std::uint16_t* fromPort) const {
  pollfd poller{fd_, POLLIN, 0};
  if (::poll(&poller, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  Bytes buffer(65535);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const ssize_t size = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&address), &length);
  if (size < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(size));
  if (fromPort != nullptr) *fromPort = ntohs(address.sin_port);
  return buffer;
}

inline HandPeer HandPeer::make(std::string id, ByteView transportKey, const std::string& transportId) {
  Result<X25519KeyPair> keys = X25519KeyPair::generate();
  EXPECT_TRUE(keys);
  HandPeer peer{std::move(id), std::move(*keys), std::nullopt, std::nullopt};
  Result<Bytes> secret = peer.keys.sharedSecret(transportKey);
  EXPECT_TRUE(secret);
  Result<SecretBytes> toThem = direction(*secret, peer.id, transportId);
  Result<SecretBytes> fromThem = direction(*secret, transportId, peer.id);
  EXPECT_TRUE(toThem && fromThem);
  peer.toThem.emplace(std::move(*PacketCipher::create(toThem->view())));
  peer.fromThem.emplace(std::move(*PacketCipher::create(fromThem->view())));
  return peer;
}

inline Bytes HandPeer::seal(Kind kind, std::uint64_t sequence, ByteView payload) const {
  Bytes packet(kHeaderSize + payload.size() + kTagSize);
  writeHeader(packet.data(), kind, *rawVoiceId(id), sequence);
  std::copy(payload.begin(), payload.end(), packet.begin() + kHeaderSize);
  toThem->seal(packet);
  return packet;
}

}  // namespace mervik::direct::test
