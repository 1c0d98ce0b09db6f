#pragma once
// P2PAudioDiagnostic: the page's counters of direct audio (capture, playback, the audio
// context), one sample of them at a time. The page sends it as a JSON object; the journal
// writes it as the "audio" part of a record, after `allowedAudioRecord` has vetted its texts.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/result.hpp"

namespace mervik::journals {

struct P2PAudioDiagnostic {
  std::uint64_t Epoch = 0;
  std::string Event;
  std::string Context;
  bool Muted = false;
  bool Deaf = false;
  bool Microphone = false;
  std::uint32_t DirectPeers = 0;
  std::uint32_t PlayingOutputs = 0;
  std::uint64_t Captured = 0;
  std::uint64_t CaptureDropped = 0;
  std::uint64_t CaptureErrors = 0;
  std::uint64_t Received = 0;
  std::uint64_t Scheduled = 0;
  std::uint64_t PlaybackDropped = 0;
  std::uint64_t Resyncs = 0;

  bool operator==(const P2PAudioDiagnostic&) const = default;

  // Every member, in the order of the fields above.
  boost::json::object toJson() const;
  // The page's object: member names matched regardless of letter case, absent or null members
  // as zero values, unknown members ignored. Fails on a value that is not an object, a member
  // of another JSON type, or a count that does not fit its field.
  [[nodiscard]] static Result<P2PAudioDiagnostic> fromJson(const boost::json::value& value);
};

// The record as it may be written: nullopt (not written at all) when its event is not one the
// journal knows, else the record with a context outside the known states replaced by "unknown".
std::optional<P2PAudioDiagnostic> allowedAudioRecord(P2PAudioDiagnostic record);

}  // namespace mervik::journals
