#pragma once
// ClientVoice: the client's side of the direct voice protocol. It holds the one voice session
// (its transport, the room it was opened for, the voice id the server gave it, the mute flag and
// the relayed-message count), the number of sessions made so far, and whether the server speaks
// the protocol; it writes the session's diagnostic records.
//
// Threads: guarded by the client lock, like the connection the session belongs to; every
// operation expects it held ("Locked"), the plain accessors too. The transport's lock is taken
// inside the client lock, never the other way round: the transport never calls back.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/client/platform.hpp"

namespace mervik {

namespace direct {
class Transport;
}

struct VoiceSession {
  std::shared_ptr<direct::Transport> transport;  // closed when the session ends
  std::string room;
  std::string own;  // the own voice id; "" until the first accepted configuration
  bool muted = false;
  std::uint64_t number = 0;  // ordinal within the client, from 1
  std::uint64_t relaySent = 0;
};

class ClientVoice {
 public:
  // `platform` outlives this; its LogVoiceDiagnostic, when set, receives the records.
  explicit ClientVoice(const Platform& platform) : platform_(platform) {}
  ~ClientVoice();
  ClientVoice(const ClientVoice&) = delete;
  ClientVoice& operator=(const ClientVoice&) = delete;

  // The current session; null without one.
  const std::shared_ptr<VoiceSession>& session() const { return session_; }
  // The server announced voice protocol 1 on the current connection.
  bool supported() const { return supported_; }
  void setSupported(bool supported) { supported_ = supported; }

  // Replaces any session ("replaced") by a new one over `transport` for `room`, logs "started"
  // and answers it.
  std::shared_ptr<VoiceSession> startLocked(std::shared_ptr<direct::Transport> transport, std::string room, bool muted);
  // Logs `reason`, closes the transport (which ends the session's pump) and forgets the session.
  // Nothing without a session.
  void closeLocked(std::string_view reason);
  // Hands a record of the session with `event` to the platform's sink; nothing without a session
  // or a sink.
  void logLocked(std::string_view event, int closeCode = 0) const;
  // Whether the platform takes records at all.
  bool logging() const { return static_cast<bool>(platform_.LogVoiceDiagnostic); }

 private:
  const Platform& platform_;
  std::shared_ptr<VoiceSession> session_;
  std::uint64_t number_ = 0;  // only grows: records of successive sessions differ
  bool supported_ = false;
};

}  // namespace mervik
