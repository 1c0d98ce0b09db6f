/*
 * Gives the page its journal calls. Both logging calls parse the sample, vet its texts and pass it
 * on, but the WebRTC one appends to the file before it answers and reports a failed write, whereas
 * the direct-audio one queues and answers without knowing whether the line was written.
 */
#include "app/voice_journals/voice_journal_methods.hpp"

#include <chrono>

#include "app/voice_journals/record_time.hpp"
#include "app/voice_journals/webrtc_diagnostic.hpp"

namespace mervik::journals {

namespace {

using Answer = Result<boost::json::value>;
using boost::json::value;

}  // namespace

void bindVoiceJournalMethods(BoundMethods& methods, VoiceJournalSettings settings) {
  // Decided once at binding; the handlers carry copies of the result.
  const bool webrtcEnabled = settings.buildChannel == "local";
  methods.add("VoiceDiagnosticsEnabled", bound::typed<>([webrtcEnabled] { return webrtcEnabled; }));

  methods.add("LogVoiceDiagnostic",
              bound::typed<value>([webrtcEnabled, config = settings.config](const value& in) -> Answer {
                // Parsed before the channel is looked at, so a malformed sample fails in every
                // build, even where nothing is written.
                auto record = VoiceDiagnostic::fromJson(in);
                if (!record) return fail(record.error());
                if (!webrtcEnabled) return nullptr;
                auto line = allowedWebRTCRecord(std::move(*record))
                                .toJson(localRecordTime(std::chrono::system_clock::now()));
                if (auto appended = appendVoiceRecord(config, kWebRTCJournalFile, line); !appended) {
                  return fail(appended.error());
                }
                return nullptr;
              }));

  methods.add("LogP2PAudioDiagnostic",
              bound::typed<value>([journal = settings.p2pJournal](const value& in) -> Answer {
                auto record = P2PAudioDiagnostic::fromJson(in);
                if (!record) return fail(record.error());
                // Fetched per call, as the journal may not exist yet when the methods are bound.
                // Without one, the sample is accepted and discarded.
                P2PJournal* target = journal ? journal() : nullptr;
                if (target == nullptr) return nullptr;
                // A sample with an unlisted event is dropped silently: the page still gets a null
                // answer, not an error.
                if (auto allowed = allowedAudioRecord(std::move(*record))) target->write(std::move(*allowed));
                return nullptr;
              }));
}

}  // namespace mervik::journals
