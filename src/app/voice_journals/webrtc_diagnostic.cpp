/*
 * Converts a WebRTC sample between the page's JSON and the struct, and vets its texts. The
 * expected order is fromJson, allowedWebRTCRecord, toJson: parsing checks types and ranges,
 * vetting replaces unlisted texts, and serialising adds the time supplied by the caller. Nothing
 * in toJson vets, so a record that skipped the middle step would be written with the page's own
 * words.
 */
#include "app/voice_journals/webrtc_diagnostic.hpp"

#include "app/voice_journals/allowed_texts.hpp"
#include "app/voice_journals/detail/page_record_fields.hpp"

namespace mervik::journals {

namespace {

// Leaves an empty text out of the line altogether. Since vetting lets the empty text pass, a
// missing "ice" means the page gave none, while "unknown" means it sent something unlisted.
void putText(boost::json::object& out, std::string_view key, const std::string& text) {
  if (!text.empty()) out[key] = text;
}

}  // namespace

boost::json::object VoiceDiagnostic::toJson(std::string_view time) const {
  boost::json::object out;
  out["time"] = time;
  out["peer"] = Peer;
  // Written even when empty, unlike the state texts below.
  out["event"] = Event;
  out["elapsedMs"] = ElapsedMs;
  out["stats"] = Stats;
  putText(out, "signaling", Signaling);
  putText(out, "gathering", Gathering);
  putText(out, "ice", ICE);
  putText(out, "connection", Connection);
  putText(out, "dtls", DTLS);
  out["selected"] = Selected;
  out["nominated"] = Nominated;
  putText(out, "localType", LocalType);
  putText(out, "remoteType", RemoteType);
  putText(out, "protocol", Protocol);
  putText(out, "relayProtocol", RelayProtocol);
  // Counters are written at zero too, so a zero can be told from a state that was not given.
  out["localCandidates"] = LocalCandidates;
  out["remoteCandidates"] = RemoteCandidates;
  out["pairs"] = Pairs;
  out["succeeded"] = Succeeded;
  out["checksSent"] = ChecksSent;
  out["repliesReceived"] = RepliesReceived;
  out["checksReceived"] = ChecksReceived;
  out["repliesSent"] = RepliesSent;
  out["audioSent"] = AudioSent;
  out["audioReceived"] = AudioReceived;
  // Zero stands for no error here, whether the page sent 0 or left the member out.
  if (ErrorCode != 0) out["errorCode"] = ErrorCode;
  return out;
}

Result<VoiceDiagnostic> VoiceDiagnostic::fromJson(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return fail("invalid voice diagnostic: not an object");
  // Holds a reference to the page's object and collects problems while the members are read; the
  // outcome is asked for once, after the last one.
  detail::PageRecordFields f(*object);
  VoiceDiagnostic out;
  out.Peer = f.count<std::uint32_t>("peer");
  out.Event = f.text("event");
  out.ElapsedMs = f.count<std::uint64_t>("elapsedMs");
  out.Stats = f.flag("stats");
  out.Signaling = f.text("signaling");
  out.Gathering = f.text("gathering");
  out.ICE = f.text("ice");
  out.Connection = f.text("connection");
  out.DTLS = f.text("dtls");
  out.Selected = f.flag("selected");
  out.Nominated = f.flag("nominated");
  out.LocalType = f.text("localType");
  out.RemoteType = f.text("remoteType");
  out.Protocol = f.text("protocol");
  out.RelayProtocol = f.text("relayProtocol");
  out.LocalCandidates = f.count<std::uint32_t>("localCandidates");
  out.RemoteCandidates = f.count<std::uint32_t>("remoteCandidates");
  out.Pairs = f.count<std::uint32_t>("pairs");
  out.Succeeded = f.count<std::uint32_t>("succeeded");
  out.ChecksSent = f.count<std::uint64_t>("checksSent");
  out.RepliesReceived = f.count<std::uint64_t>("repliesReceived");
  out.ChecksReceived = f.count<std::uint64_t>("checksReceived");
  out.RepliesSent = f.count<std::uint64_t>("repliesSent");
  out.AudioSent = f.count<std::uint64_t>("audioSent");
  out.AudioReceived = f.count<std::uint64_t>("audioReceived");
  // The narrowest field: 65535 fits, 65536 fails the whole record instead of wrapping to 0.
  out.ErrorCode = f.count<std::uint16_t>("errorCode");
  // Until this check passes, out may hold zeros in place of counts that were refused.
  if (auto problem = f.problem()) return fail(Error::wrap("invalid voice diagnostic", *problem));
  return out;
}

// Works on its own copy and keeps the record whatever its event is; the direct-audio counterpart
// drops one with an unlisted event.
VoiceDiagnostic allowedWebRTCRecord(VoiceDiagnostic record) {
  // These are all the text fields of the record. A text field added later must be listed here too,
  // or it would reach the file unvetted.
  for (std::string* text : {&record.Event, &record.Signaling, &record.Gathering, &record.ICE, &record.Connection,
                            &record.DTLS, &record.LocalType, &record.RemoteType, &record.Protocol,
                            &record.RelayProtocol}) {
    // One list serves every field, so a listed word is accepted in any of them: "udp" passes as a
    // protocol and would also pass as an event.
    if (!webrtcTextAllowed(*text)) *text = std::string(kUnknownText);
  }
  return record;
}

}  // namespace mervik::journals
