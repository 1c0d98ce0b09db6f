// The page's journal records from arbitrary JSON: decoding never crashes; an accepted record,
// once vetted, holds only known texts (or "unknown"), and its line reads back as the same record.

#include <cstdlib>
#include <string>

#include "app/voice_journals/allowed_texts.hpp"
#include "app/voice_journals/audio_diagnostic.hpp"
#include "app/voice_journals/webrtc_diagnostic.hpp"
#include "util/json.hpp"

namespace {

using namespace mervik;
using namespace mervik::journals;

void check(bool ok) {
  // An abort ends the run as a crash the fuzzer records, and unlike assert it stays active in
  // builds with NDEBUG.
  if (!ok) std::abort();
}

bool knownOrUnknown(const std::string& text) { return webrtcTextAllowed(text) || text == kUnknownText; }

void webrtc(const boost::json::value& input) {
  auto record = VoiceDiagnostic::fromJson(input);
  if (!record) return;
  const auto vetted = allowedWebRTCRecord(*record);
  for (const std::string* text : {&vetted.Event, &vetted.Signaling, &vetted.Gathering, &vetted.ICE,
                                  &vetted.Connection, &vetted.DTLS, &vetted.LocalType, &vetted.RemoteType,
                                  &vetted.Protocol, &vetted.RelayProtocol}) {
    check(knownOrUnknown(*text));
  }
  // The fixed time, with a fraction and an offset, goes only into the line; the record read back
  // must still equal the vetted one, so it may not disturb decoding.
  auto line = parseJson(serializeJson(vetted.toJson("2027-01-03T14:29:14.5+03:00")));
  check(line.has_value());
  auto back = VoiceDiagnostic::fromJson(*line);
  // Compared with the vetted record, not the decoded input, since vetting may have replaced texts.
  check(back.has_value() && *back == vetted);
}

void audio(const boost::json::value& input) {
  auto record = P2PAudioDiagnostic::fromJson(input);
  if (!record) return;
  auto vetted = allowedAudioRecord(*record);
  // An audio record is dropped exactly when its event is not allowed, whereas the WebRTC vetting
  // above always yields a record.
  check(vetted.has_value() == audioEventAllowed(record->Event));
  if (!vetted) return;
  check(audioContextAllowed(vetted->Context) || vetted->Context == kUnknownText);
  auto line = parseJson(serializeJson(vetted->toJson()));
  check(line.has_value());
  auto back = P2PAudioDiagnostic::fromJson(*line);
  check(back.has_value() && *back == *vetted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto input = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input) return 0;
  // Both decoders get the same value, and a refusal by the first does not keep the second from
  // running.
  webrtc(*input);
  audio(*input);
  return 0;
}
