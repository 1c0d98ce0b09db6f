/*
 * Turns a voice record into a JSON object, with the transport's counters nested as the object
 * direct::toJson builds.
 */
#include "core/client/voice/voice_diagnostic.hpp"

namespace mervik {

boost::json::object VoiceDiagnostic::toJson() const {
  boost::json::object out;
  out["session"] = Session;
  out["event"] = Event;
  if (CloseCode != 0) out["closeCode"] = CloseCode;
  out["configured"] = Configured;
  out["muted"] = Muted;
  out["relaySent"] = RelaySent;
  out["transport"] = direct::toJson(Transport);
  return out;
}

}  // namespace mervik
