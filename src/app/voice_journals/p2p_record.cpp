/*
 * Builds one journal line from a queued record, choosing the member name, "network" or "audio", by
 * which part the variant holds.
 */
#include "app/voice_journals/p2p_record.hpp"

#include "app/voice_journals/record_time.hpp"

namespace mervik::journals {

boost::json::object P2PRecord::toJson() const {
  boost::json::object out;
  out["time"] = localRecordTime(Time);
  out["pid"] = PID;
  if (const auto* transport = std::get_if<TransportPart>(&Part)) {
    out["network"] = transport->record;
  } else {
    out["audio"] = std::get<P2PAudioDiagnostic>(Part).toJson();
  }
  return out;
}

}  // namespace mervik::journals
