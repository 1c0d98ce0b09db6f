// Away presence: the user's idle time decides whether the server and the page hear "away".

#include <boost/json/object.hpp>

#include "core/client/client.hpp"
#include "core/client/connection/detail/connection.hpp"
#include "core/client/connection/dial.hpp"
#include "util/json.hpp"
#include "util/time_format.hpp"

namespace mervik {

// `lastInput` carries both facts: a value means away since that moment, nullopt means present, and
// then no "lastSeenAt" is written.
void Client::emitDesktopPresence(const std::shared_ptr<Connection>& conn,
                                 std::optional<std::chrono::system_clock::time_point> lastInput) {
  boost::json::object event;
  event["type"] = "desktopPresence";
  event["away"] = lastInput.has_value();
  if (lastInput) event["lastSeenAt"] = formatRfc3339(*lastInput);
  emitFrom(conn, serializeJson(event));
}

// Polls until the connection is replaced, the context ends or a write fails. The read loop runs
// this on its own thread and joins it after cancelling the context.
void Client::watchPresence(const Context& ctx, std::shared_ptr<Connection> conn) {
  for (;;) {
    bool changed = false;
    bool release = false;
    std::optional<std::chrono::system_clock::time_point> lastInput;
    {
      std::lock_guard lock(mu_);
      if (ws_ != conn || ctx.done()) return;
      auto idle = idleTime();
      if (idle) lastInput = presenceLastInput(*idle, settings_.now());
      bool away = lastInput.has_value();
      // An unknown idle time is no evidence either way, so it neither changes the state nor
      // releases a deferred read.
      changed = idle.has_value() && away != away_;
      if (changed && conn->presence) {
        // An idle time of 130000 ms that counts as away writes
        // {"type":"setAway","away":true,"idleMillis":130000}.
        std::string command = away ? R"({"type":"setAway","away":true,"idleMillis":)" + std::to_string(idle->count()) + "}"
                                   : std::string(R"({"type":"setAway","away":false})");
        if (!writeLocked(conn, command)) return;
      }
      // Set only after a successful write, but also when the server takes no away commands, since
      // the page is told regardless.
      if (changed) away_ = away;
      if (idle && !away && readDeferred_) {
        readDeferred_ = false;
        release = true;
      }
    }
    // Emitted after `mu_` is released. A release is announced even when the away state did not
    // change.
    if (changed || release) emitDesktopPresence(conn, lastInput);
    if (!ctx.sleepFor(settings_.presenceInterval)) return;
  }
}

}  // namespace mervik
