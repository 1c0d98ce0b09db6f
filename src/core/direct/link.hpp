#pragma once
// One peer link of a transport: the peer's key and the two ciphers made from it, the replay
// window, the addresses learned for the peer, the probe state and the route. Guarded by the
// transport's lock.

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "core/direct/address.hpp"
#include "core/direct/packet.hpp"
#include "core/direct/replay_window.hpp"
#include "core/direct/sealing.hpp"
#include "core/direct/stats.hpp"
#include "util/bytes.hpp"

namespace mervik::direct {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline constexpr std::string_view kRouteConnecting = "connecting";
inline constexpr std::string_view kRouteRelay = "relay";
inline constexpr std::string_view kRouteUDP = "udp";

struct link {
  Bytes key;  // the peer public key the ciphers were made with
  PacketCipher send;
  PacketCipher recv;
  ReplayWindow window;
  std::optional<Endpoint> candidate;  // from the server
  std::optional<Endpoint> source;     // where the peer's last probe came from
  std::optional<Endpoint> direct;     // where the last valid echo came from
  std::array<std::uint8_t, kChallengeSize> challenge{};
  std::optional<TimePoint> lastEcho;
  std::optional<TimePoint> lastProbe;
  TimePoint created;
  std::string route;
  PeerStats stats;

  // The replay decision for an authentic packet's sequence number (see ReplayWindow).
  bool accept(std::uint64_t sequence) { return window.accept(sequence); }
};

}  // namespace mervik::direct
