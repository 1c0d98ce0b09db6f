#pragma once
// The page's three journal methods: VoiceDiagnosticsEnabled (is the WebRTC journal kept by
// this build?), LogVoiceDiagnostic (one WebRTC sample, written in the caller's thread) and
// LogP2PAudioDiagnostic (one direct-audio sample, queued on the direct-voice journal).

#include <functional>
#include <memory>
#include <string>

#include "app/voice_journals/append_voice_record.hpp"
#include "app/voice_journals/p2p_journal.hpp"
#include "shell/bound_methods.hpp"

namespace mervik::journals {

struct VoiceJournalSettings {
  // The build channel: only "local" keeps the WebRTC journal.
  std::string buildChannel;
  ConfigFolder config;
  // The process's direct-voice journal at call time; null before it exists.
  std::function<P2PJournal*()> p2pJournal;
};

// Adds the three methods to `methods`. A record that is not an object of the expected member
// types fails the call; the texts of an accepted one are vetted before anything is written.
void bindVoiceJournalMethods(BoundMethods& methods, VoiceJournalSettings settings);

}  // namespace mervik::journals
