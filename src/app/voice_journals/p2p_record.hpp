#pragma once
// p2pRecord: one line of the direct-voice journal. It carries exactly one part: either a record
// of the backend's voice session with its transport counters ("network"), or a sample of the
// page's direct-audio counters ("audio").

#include <chrono>
#include <cstdint>
#include <variant>

#include <boost/json/object.hpp>

#include "app/voice_journals/audio_diagnostic.hpp"

namespace mervik::journals {

// The voice session's record, as the core serialises it.
struct TransportPart {
  boost::json::object record;
};

struct P2PRecord {
  std::chrono::system_clock::time_point Time;  // when the record was queued
  std::int64_t PID = 0;                        // the writing process
  std::variant<TransportPart, P2PAudioDiagnostic> Part;

  // {"time", "pid", then "network" or "audio"}; the time in local RFC 3339 form.
  boost::json::object toJson() const;
};

}  // namespace mervik::journals
