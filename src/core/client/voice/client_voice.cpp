/*
 * Carries a voice session from start to close, keeping at most one at a time. Starting first
 * closes the previous session, and every record is built from the session current at that moment.
 */
#include "core/client/voice/client_voice.hpp"

#include "core/client/voice/voice_diagnostic.hpp"
#include "core/direct/transport.hpp"

namespace mervik {

// Closes the transport without writing a record, unlike closeLocked.
ClientVoice::~ClientVoice() {
  if (session_) session_->transport->Close();
}

std::shared_ptr<VoiceSession> ClientVoice::startLocked(std::shared_ptr<direct::Transport> transport, std::string room,
                                                       bool muted) {
  closeLocked("replaced");
  auto session = std::make_shared<VoiceSession>();
  session->transport = std::move(transport);
  session->room = std::move(room);
  session->muted = muted;
  // Incremented before use, so the first session is number 1.
  session->number = ++number_;
  session_ = session;
  logLocked("started");
  return session;
}

void ClientVoice::closeLocked(std::string_view reason) {
  if (!session_) return;
  // Logged first: the record reads the session and its transport's counters, and after the reset
  // logLocked would write nothing.
  logLocked(reason);
  session_->transport->Close();
  session_.reset();
}

void ClientVoice::logLocked(std::string_view event, int closeCode) const {
  if (!session_ || !platform_.LogVoiceDiagnostic) return;
  VoiceDiagnostic record;
  record.Session = session_->number;
  record.Event = std::string(event);
  record.CloseCode = closeCode;
  record.Configured = !session_->own.empty();
  record.Muted = session_->muted;
  record.RelaySent = session_->relaySent;
  record.Transport = session_->transport->Stats();
  platform_.LogVoiceDiagnostic(record);
}

}  // namespace mervik
