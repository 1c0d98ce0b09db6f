#pragma once
// VoiceDiagnostic: one record of the voice session for the diagnostics journal, written on every
// change of the session (start, configuration, mute, route, close) and every few seconds while
// it runs, with a snapshot of its transport's counters.

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "core/direct/stats.hpp"

namespace mervik {

struct VoiceDiagnostic {
  std::uint64_t Session = 0;  // the ordinal of the voice session within the client
  std::string Event;          // "started", "configured", "sample", a close reason…
  int CloseCode = 0;          // the WebSocket close code, only for "signaling-closed"
  bool Configured = false;    // the server has assigned the session its voice id
  bool Muted = false;
  std::uint64_t RelaySent = 0;  // "voiceRelay" messages written to the chat connection
  direct::Stats Transport;

  // {"session", "event", "closeCode" (only when not 0), "configured", "muted", "relaySent",
  // "transport"}.
  boost::json::object toJson() const;
};

}  // namespace mervik
