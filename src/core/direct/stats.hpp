#pragma once
// Snapshots of the transport's counters, as the voice diagnostics record them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace mervik::direct {

struct PeerStats {
  std::uint32_t Peer = 0;                // ordinal of the link, from 1, in order of creation
  std::string Route;                     // "connecting", "relay", "udp"; empty before the first tick
  bool Candidate = false;                // the server gave a usable candidate address
  std::optional<std::int64_t> EchoAgeMs;  // since the last valid echo; absent if none ever came
  std::uint64_t Echoes = 0;
  std::uint64_t UDPSent = 0;
  std::uint64_t UDPReceived = 0;
  std::uint64_t RelayQueued = 0;
  std::uint64_t RelayReceived = 0;
  std::uint64_t AuthFailures = 0;
  std::uint64_t DuplicateOrLate = 0;
};

struct Stats {
  bool UDPAvailable = false;
  std::uint64_t RegistrationSent = 0;
  std::uint64_t RegistrationReceived = 0;
  std::uint64_t TicketsReceived = 0;
  std::uint64_t UDPReadErrors = 0;
  std::uint64_t UDPWriteErrors = 0;
  std::uint64_t QueueDrops = 0;
  std::uint64_t CaptureFrames = 0;
  std::vector<PeerStats> Peers;  // sorted by Peer
};

// JSON in field order; "echoAgeMs" only when present; "peers" is always a list.
boost::json::value toJson(const PeerStats& stats);
boost::json::value toJson(const Stats& stats);

}  // namespace mervik::direct
