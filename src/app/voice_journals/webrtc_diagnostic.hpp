#pragma once
// VoiceDiagnostic: one WebRTC connection sample from the page (signalling, ICE and DTLS
// states, the selected candidate pair, check and audio counters). Not the core's voice-session
// record of the same name: this one exists only in the journals.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/result.hpp"

namespace mervik::journals {

struct VoiceDiagnostic {
  std::uint32_t Peer = 0;
  std::string Event;
  std::uint64_t ElapsedMs = 0;
  bool Stats = false;
  std::string Signaling;
  std::string Gathering;
  std::string ICE;
  std::string Connection;
  std::string DTLS;
  bool Selected = false;
  bool Nominated = false;
  std::string LocalType;
  std::string RemoteType;
  std::string Protocol;
  std::string RelayProtocol;
  std::uint32_t LocalCandidates = 0;
  std::uint32_t RemoteCandidates = 0;
  std::uint32_t Pairs = 0;
  std::uint32_t Succeeded = 0;
  std::uint64_t ChecksSent = 0;
  std::uint64_t RepliesReceived = 0;
  std::uint64_t ChecksReceived = 0;
  std::uint64_t RepliesSent = 0;
  std::uint64_t AudioSent = 0;
  std::uint64_t AudioReceived = 0;
  std::uint16_t ErrorCode = 0;

  bool operator==(const VoiceDiagnostic&) const = default;

  // The journal line's object: "time" first, then the fields above in order; empty texts and a
  // zero error code are left out.
  boost::json::object toJson(std::string_view time) const;
  // The page's object: member names matched regardless of letter case, absent or null members
  // as zero values, unknown members ignored. Fails on a value that is not an object, a member
  // of another JSON type, or a count that does not fit its field.
  [[nodiscard]] static Result<VoiceDiagnostic> fromJson(const boost::json::value& value);
};

// The record with each of its ten texts that is not a known WebRTC state, type, protocol or
// event name replaced by "unknown".
VoiceDiagnostic allowedWebRTCRecord(VoiceDiagnostic record);

}  // namespace mervik::journals
