/*
 * Turns counter snapshots into JSON values, with the conversion of the whole transport calling the
 * one of a single peer for each entry and keeping their order. Boost.JSON objects keep insertion
 * order, so the order of the assignments is the order of the output.
 */
#include "core/direct/stats.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace mervik::direct {

namespace json = boost::json;

json::value toJson(const PeerStats& stats) {
  json::object out;
  out["peer"] = stats.Peer;
  out["route"] = stats.Route;
  out["candidate"] = stats.Candidate;
  // Left out rather than written as 0, which would read as an echo that came just now.
  if (stats.EchoAgeMs) out["echoAgeMs"] = *stats.EchoAgeMs;
  out["echoes"] = stats.Echoes;
  out["udpSent"] = stats.UDPSent;
  out["udpReceived"] = stats.UDPReceived;
  out["relayQueued"] = stats.RelayQueued;
  out["relayReceived"] = stats.RelayReceived;
  out["authFailures"] = stats.AuthFailures;
  out["duplicateOrLate"] = stats.DuplicateOrLate;
  return out;
}

json::value toJson(const Stats& stats) {
  json::object out;
  out["udpAvailable"] = stats.UDPAvailable;
  out["registrationSent"] = stats.RegistrationSent;
  out["registrationReceived"] = stats.RegistrationReceived;
  out["ticketsReceived"] = stats.TicketsReceived;
  out["udpReadErrors"] = stats.UDPReadErrors;
  out["udpWriteErrors"] = stats.UDPWriteErrors;
  out["queueDrops"] = stats.QueueDrops;
  out["captureFrames"] = stats.CaptureFrames;
  json::array peers;
  for (const PeerStats& peer : stats.Peers) peers.push_back(toJson(peer));
  out["peers"] = std::move(peers);
  return out;
}

}  // namespace mervik::direct
