#pragma once
// What the voice tests reach inside the client: its voice session, and the lock-held steps the
// read loop and Send run, called as they call them.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/client/client.hpp"
#include "core/direct/transport.hpp"

namespace mervik {

struct VoiceTestAccess {
  static std::shared_ptr<VoiceSession> session(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.voice_.session();
  }
  // A copy of the session's fields that the lock guards, taken under it.
  static std::optional<VoiceSession> snapshot(Client& c) {
    std::lock_guard lock(c.mu_);
    if (!c.voice_.session()) return std::nullopt;
    return *c.voice_.session();
  }
  static bool supported(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.voice_.supported();
  }
  static void setSupported(Client& c, bool supported) {
    std::lock_guard lock(c.mu_);
    c.voice_.setSupported(supported);
  }
  static Result<std::string> prepare(Client& c, std::string_view command) {
    std::lock_guard lock(c.mu_);
    return c.prepareVoiceLocked(command);
  }
  // A server event as the read loop offers it: for a client without a connection, the event
  // counts as one of the current connection.
  static bool serverEvent(Client& c, std::string_view type, std::string_view raw) {
    std::shared_ptr<Client::Connection> current;
    {
      std::lock_guard lock(c.mu_);
      current = c.ws_;
    }
    return c.voiceEvent(current, type, raw);
  }
};

}  // namespace mervik
