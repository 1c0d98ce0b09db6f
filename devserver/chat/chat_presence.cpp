// Presence of the demo friends that the server plays (they answer direct messages): nobody
// connects as them, so they count as online while they act (typing, answering, greeting) and
// for a while after, as a person who has just written would, and their last-seen time is the
// end of that stretch.

#include "devserver/chat/chat_service.hpp"

namespace mervik::devserver {

namespace {

constexpr std::int64_t kActiveMillis = 3 * 60 * 1000;

}  // namespace

void ChatService::actedLocked(const std::string& userId) {
  ChatUser* user = userLocked(userId);
  if (user == nullptr || !user->answersDirectMessages) return;
  const bool wasOnline = onlineLocked(userId);
  const std::int64_t now = clock_.unixMillis();
  user->activeUntil = now + kActiveMillis;
  user->lastSeen = now;
  touch("user", userId);
  if (!wasOnline) presenceOfUserChangedLocked(userId);
  // The server's clock may be moved forward (tests): the check looks at it, not at this delay.
  scheduler_.after(std::chrono::milliseconds(kActiveMillis + 100), [this, userId] {
    std::lock_guard lock(mu_);
    activityEndedLocked(userId);
  });
}

void ChatService::activityEndedLocked(const std::string& userId) {
  ChatUser* user = userLocked(userId);
  // A later act has its own check; an earlier check already told everyone.
  if (user == nullptr || user->activeUntil == 0 || user->activeUntil > clock_.unixMillis()) return;
  user->lastSeen = user->activeUntil - kActiveMillis;
  user->activeUntil = 0;
  touch("user", userId);
  if (!onlineLocked(userId)) presenceOfUserChangedLocked(userId);
  persistLocked();
}

void ChatService::presenceOfUserChangedLocked(const std::string& userId) {
  // No connection of the user starts this turn; only the states it collects are used.
  ChatConnection nobody;
  Turn turn{nobody, {}, nullptr};
  stateToRelatedLocked(turn, userId);
  turn.stateUsers.erase(userId);
  for (const auto& id : turn.stateUsers) {
    for (ChatConnection* c : connectionsOfLocked(id)) sendStateLocked(*c);
  }
}

}  // namespace mervik::devserver
