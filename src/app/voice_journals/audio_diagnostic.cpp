/*
 * Converts a direct-audio sample between the page's JSON and the struct, and vets its texts.
 * Reading and vetting are separate steps: a record from fromJson may still hold any text until
 * allowedAudioRecord has passed it.
 */
#include "app/voice_journals/audio_diagnostic.hpp"

#include "app/voice_journals/allowed_texts.hpp"
#include "app/voice_journals/detail/page_record_fields.hpp"

namespace mervik::journals {

// Zeros, false flags and empty texts are written too, so each sample has the same fifteen members.
boost::json::object P2PAudioDiagnostic::toJson() const {
  boost::json::object out;
  out["epoch"] = Epoch;
  out["event"] = Event;
  out["context"] = Context;
  out["muted"] = Muted;
  out["deaf"] = Deaf;
  out["microphone"] = Microphone;
  out["directPeers"] = DirectPeers;
  out["playingOutputs"] = PlayingOutputs;
  out["captured"] = Captured;
  out["captureDropped"] = CaptureDropped;
  out["captureErrors"] = CaptureErrors;
  out["received"] = Received;
  out["scheduled"] = Scheduled;
  out["playbackDropped"] = PlaybackDropped;
  out["resyncs"] = Resyncs;
  return out;
}

Result<P2PAudioDiagnostic> P2PAudioDiagnostic::fromJson(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return fail("invalid audio diagnostic: not an object");
  // The reader notes a problem and carries on, so the members are read without a check after each
  // one.
  detail::PageRecordFields f(*object);
  P2PAudioDiagnostic out;
  out.Epoch = f.count<std::uint64_t>("epoch");
  out.Event = f.text("event");
  out.Context = f.text("context");
  out.Muted = f.flag("muted");
  out.Deaf = f.flag("deaf");
  out.Microphone = f.flag("microphone");
  // Refused above 32 bits: 4294967295 is accepted, 4294967296 is a problem.
  out.DirectPeers = f.count<std::uint32_t>("directPeers");
  out.PlayingOutputs = f.count<std::uint32_t>("playingOutputs");
  out.Captured = f.count<std::uint64_t>("captured");
  out.CaptureDropped = f.count<std::uint64_t>("captureDropped");
  out.CaptureErrors = f.count<std::uint64_t>("captureErrors");
  out.Received = f.count<std::uint64_t>("received");
  out.Scheduled = f.count<std::uint64_t>("scheduled");
  out.PlaybackDropped = f.count<std::uint64_t>("playbackDropped");
  out.Resyncs = f.count<std::uint64_t>("resyncs");
  // Must come before the return: a count that did not fit was left at 0 and would pass for a real
  // zero.
  if (auto problem = f.problem()) return fail(Error::wrap("invalid audio diagnostic", *problem));
  return out;
}

std::optional<P2PAudioDiagnostic> allowedAudioRecord(P2PAudioDiagnostic record) {
  // An absent event was read as the empty text, which is not listed, so that sample is dropped as
  // well.
  if (!audioEventAllowed(record.Event)) return std::nullopt;
  if (!audioContextAllowed(record.Context)) record.Context = std::string(kUnknownText);
  return record;
}

}  // namespace mervik::journals
