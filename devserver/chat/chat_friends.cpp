// Friends (requests by public id, accept, decline, removal, aliases, profiles), direct chats,
// the own profile (name, avatar, description, privacy, public id rotation) and away state.

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/json_util.hpp"
#include "devserver/site/website.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

// Limits the decoded image to 48 * 1024 bytes. avatars_ keeps the base64 text instead, which for a
// full 49152 bytes is 65536 characters.
constexpr std::size_t kMaxAvatarBytes = 49152;
constexpr std::size_t kMaxAboutCharacters = 1000;
// 86,400,000 ms, held in 64 bits because requestFriend multiplies it by 30, and 2,592,000,000 is
// more than a signed 32-bit integer can hold.
constexpr std::int64_t kDayMillis = 24LL * 3600 * 1000;

// Looks at the leading bytes only, so a match says nothing about the rest of the image. The size
// test stands first to keep the indexing within the buffer.
bool isJpeg(const Bytes& b) { return b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }
bool isPng(const Bytes& b) {
  static constexpr std::uint8_t kMagic[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Strictly greater, so data made of the 8 signature bytes alone is refused. The test also
  // protects std::equal, which is given no end for b and would read past a shorter buffer.
  return b.size() > sizeof kMagic && std::equal(std::begin(kMagic), std::end(kMagic), b.begin());
}

}  // namespace

// Finds the chat of two users or creates it. Sorting the pair first makes the id independent of
// who opens it: (u2, u1) and (u1, u2) both hash "u1|u2". The id keeps 24 hex digits of the hash,
// and changing this recipe would cut existing chats off from their users.
Conversation& ChatService::directChatLocked(const std::string& a, const std::string& b) {
  std::vector<std::string> members{a, b};
  std::sort(members.begin(), members.end());
  const std::string id = "dm-" + sha256Hex(members[0] + "|" + members[1]).substr(0, 24);
  auto it = conversations_.find(id);
  if (it != conversations_.end()) return it->second;
  Conversation chat;
  chat.kind = Conversation::Kind::Direct;
  chat.id = id;
  chat.members = std::move(members);
  touch("conversation", id);
  return conversations_[id] = std::move(chat);
}

// Collects the people whose view may include this user: friends, both sides of pending requests,
// fellow channel members and direct chat partners. An unknown user adds nobody. The set only grows
// here, apart from "service", which is taken out at the end.
void ChatService::stateToRelatedLocked(Turn& turn, const std::string& userId) {
  const ChatUser* user = userLocked(userId);
  if (user == nullptr) return;
  turn.stateUsers.insert(userId);
  for (const auto& [id, alias] : user->friends) turn.stateUsers.insert(id);
  for (const auto& [id, time] : user->requestsIn) turn.stateUsers.insert(id);
  // A request is stored only with the person who received it, so those this user has asked are
  // found by going through the other users.
  for (const auto& [id, other] : users_) {
    if (other.requestsIn.contains(userId)) turn.stateUsers.insert(id);
  }
  for (const auto& [id, channel] : channels_) {
    if (std::find(channel.members.begin(), channel.members.end(), userId) == channel.members.end()) continue;
    turn.stateUsers.insert(channel.members.begin(), channel.members.end());
  }
  // Direct chats are scanned apart from friends because removeFriend leaves the conversation in
  // place, so a partner may no longer be a friend.
  for (const auto& [id, chat] : conversations_) {
    if (chat.kind != Conversation::Kind::Direct) continue;
    if (std::find(chat.members.begin(), chat.members.end(), userId) != chat.members.end()) {
      turn.stateUsers.insert(chat.members.begin(), chat.members.end());
    }
  }
  turn.stateUsers.erase("service");
}

// Keeps friendship symmetric by writing both sides. emplace doesn't overwrite, so an alias already
// set would stay. Requests and declines are cleared in both directions, so an old decline can't
// hold back a new request if the two part later.
void ChatService::befriendLocked(ChatUser& a, ChatUser& b) {
  a.friends.emplace(b.id, "");
  b.friends.emplace(a.id, "");
  a.requestsIn.erase(b.id);
  b.requestsIn.erase(a.id);
  a.declined.erase(b.id);
  b.declined.erase(a.id);
  touch("user", a.id);
  touch("user", b.id);
}

void ChatService::requestFriend(Turn& turn, const json::object& cmd) {
  ChatUser& me = users_.at(turn.from.userId);
  ChatUser* target = userByFriendIdLocked(getString(cmd, "friendId"));
  if (target == nullptr || target->service) return replyError(turn, "friend", "Пользователь с таким ID не найден");
  if (target->id == me.id) return replyError(turn, "friend", "Нельзя добавить в друзья самого себя");
  if (me.friends.contains(target->id)) return replyError(turn, "friend", "Вы уже друзья");
  // Comes before the checks on the target's privacy and earlier declines: the target has already
  // asked, so those settings don't block the friendship.
  if (me.requestsIn.contains(target->id)) {
    // Both asked: that is a friendship.
    befriendLocked(me, *target);
  } else {
    if (target->requestsIn.contains(me.id)) return replyError(turn, "friend", "Заявка уже отправлена");
    if (target->rejectFriendRequests) return replyError(turn, "friend", "Пользователь не принимает заявки в друзья");
    // Measures the wait from the last decline. With "nextDay", a retry after 23 hours is refused
    // and one after exactly 24 hours goes through; "nextMonth" is a flat 30 days. "immediate"
    // matches none of the tests and passes.
    if (auto it = target->declined.find(me.id); it != target->declined.end()) {
      const std::int64_t since = clock_.unixMillis() - it->second;
      const std::string& policy = target->friendRequestRetry;
      if (policy == "never") return replyError(turn, "friend", "Пользователь не принимает ваши заявки в друзья");
      if ((policy == "nextDay" && since < kDayMillis) || (policy == "nextMonth" && since < 30 * kDayMillis)) {
        return replyError(turn, "friend", "Повторную заявку этому пользователю пока отправить нельзя");
      }
    }
    // The decline entry isn't removed here. It goes when the two become friends, or gets a new
    // time if this request is declined as well.
    target->requestsIn[me.id] = clock_.unixMillis();
    touch("user", target->id);
  }
  turn.stateUsers.insert(me.id);
  turn.stateUsers.insert(target->id);
}

// "to" holds the requester's user id, not the public id that requestFriend takes. Only a request
// still pending with this user can be answered, so a second answer to the same one gets an error.
void ChatService::answerFriend(Turn& turn, const json::object& cmd, bool accept) {
  ChatUser& me = users_.at(turn.from.userId);
  const std::string from = getString(cmd, "to");
  ChatUser* requester = userLocked(from);
  if (requester == nullptr || !me.requestsIn.contains(from)) {
    return replyError(turn, accept ? "acceptFriend" : "declineFriend", "Заявка не найдена");
  }
  if (accept) {
    befriendLocked(me, *requester);
  } else {
    me.requestsIn.erase(from);
    // The time of the decline is what requestFriend later measures the retry wait from, so it has
    // to be recorded even though the request itself is gone.
    me.declined[from] = clock_.unixMillis();
    touch("user", me.id);
  }
  turn.stateUsers.insert(me.id);
  turn.stateUsers.insert(from);
}

void ChatService::declineAll(Turn& turn) {
  ChatUser& me = users_.at(turn.from.userId);
  // Records the same decline time entry as a single decline does. The map is cleared after the
  // loop, since erasing inside it would invalidate the iterator in use. With no requests, only the
  // user's own state is queued.
  for (const auto& [from, time] : me.requestsIn) {
    me.declined[from] = clock_.unixMillis();
    turn.stateUsers.insert(from);
  }
  me.requestsIn.clear();
  touch("user", me.id);
  turn.stateUsers.insert(me.id);
}

void ChatService::removeFriend(Turn& turn, const json::object& cmd) {
  ChatUser& me = users_.at(turn.from.userId);
  const std::string to = getString(cmd, "to");
  ChatUser* other = userLocked(to);
  if (other == nullptr || !me.friends.contains(to)) return replyError(turn, "removeFriend", "Этого пользователя нет в друзьях");
  // Both sides are erased to keep friendship symmetric. The alias goes with the entry, as it is
  // the value stored under the friend's id.
  me.friends.erase(to);
  other->friends.erase(me.id);
  touch("user", me.id);
  touch("user", to);
  turn.stateUsers.insert(me.id);
  turn.stateUsers.insert(to);
}

void ChatService::openDirect(Turn& turn, const json::object& cmd) {
  ChatUser& me = users_.at(turn.from.userId);
  const std::string to = getString(cmd, "to");
  // The second test matters because directChatLocked would create a conversation for an id that
  // has no user.
  if (!me.friends.contains(to) || !users_.contains(to)) {
    return replyError(turn, "openDirect", "Написать можно только другу");
  }
  Conversation& chat = directChatLocked(me.id, to);
  // Undoes an earlier closeDirect for this user alone; the other person's own closed mark stays.
  chat.closedFor.erase(me.id);
  touch("conversation", chat.id);
  // The chat opens on this connection: its state, then its history.
  turn.from.chatRoom = chat.id;
  turn.from.rosterRoom = chat.id;
  turn.stateUsers.insert(me.id);
  finishTurnLocked(turn);
  history(turn, chat, {});
}

// Hides the chat for one user and deletes nothing: the messages and the other person's view stay,
// and openDirect brings it back.
void ChatService::closeDirect(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  Conversation* chat = conversationLocked(room);
  if (chat == nullptr || chat->kind != Conversation::Kind::Direct || !canSeeLocked(turn.from.userId, *chat)) {
    return replyError(turn, "closeDirect", "Чат недоступен");
  }
  chat->closedFor.insert(turn.from.userId);
  touch("conversation", chat->id);
  // chatRoom is compared first so that closing a chat from the list doesn't shut a different one
  // that is open on this connection.
  if (turn.from.chatRoom == room) {
    turn.from.chatRoom.clear();
    turn.from.rosterRoom.clear();
  }
  turn.stateUsers.insert(turn.from.userId);
}

void ChatService::friendProfile(Turn& turn, const json::object& cmd) {
  const ChatUser& me = users_.at(turn.from.userId);
  const std::string to = getString(cmd, "to");
  const ChatUser* other = userLocked(to);
  if (other == nullptr || !me.friends.contains(to)) return replyError(turn, "getFriendProfile", "Профиль недоступен");
  reply(turn, json::object{{"type", "friendProfile"}, {"id", to}, {"about", other->about}});
}

// The alias lives in the user's own friends entry, so only their own state is queued. An empty
// name skips the nickname check and clears the alias.
void ChatService::setAlias(Turn& turn, const json::object& cmd) {
  ChatUser& me = users_.at(turn.from.userId);
  const std::string to = getString(cmd, "to");
  const std::string tag = getString(cmd, "clientTag");
  const std::string name = trimmed(getString(cmd, "name"));
  // Errors go out as friendAliasResult with the client's tag instead of through replyError, so the
  // client can match the answer to its request. Success is the same message with an empty error.
  auto result = [&](std::string_view error) {
    reply(turn, json::object{{"type", "friendAliasResult"}, {"request", tag}, {"error", error}});
  };
  auto it = me.friends.find(to);
  if (it == me.friends.end()) return result("Этого пользователя нет в друзьях");
  if (!name.empty() && !validNickname(name)) return result("Имя друга должно содержать не больше 32 символов");
  it->second = name;
  touch("user", me.id);
  result("");
  turn.stateUsers.insert(me.id);
}

void ChatService::getAvatar(Turn& turn, const json::object& cmd) {
  const std::string key = getString(cmd, "to");
  auto it = avatars_.find(key);
  // Unknown keys get no answer: the client asks once per key and draws initials meanwhile.
  if (it == avatars_.end()) return;
  reply(turn, json::object{{"type", "avatar"}, {"key", key}, {"image", it->second}});
}

void ChatService::setName(Turn& turn, const json::object& cmd) {
  ChatUser& me = users_.at(turn.from.userId);
  const std::string name = getString(cmd, "name");
  if (!validNickname(name)) return replyError(turn, "name", "Ник должен содержать от 1 до 32 символов");
  me.name = trimmed(name);
  touch("user", me.id);
  stateToRelatedLocked(turn, me.id);
}

// Checks the decoded bytes but stores the original base64 text, which getAvatar sends back
// unchanged. Each image gets a fresh key, which matters because the client asks once per key: a
// new picture under an old key wouldn't be fetched. The caller has to erase the key it replaces.
Result<std::string> ChatService::storeAvatarLocked(const std::string& base64) {
  auto bytes = base64Decode(base64);
  if (!bytes || bytes->empty()) return fail("Не удалось прочитать изображение");
  if (bytes->size() > kMaxAvatarBytes) return fail("Аватар должен быть не больше 48 КБ");
  if (!isJpeg(*bytes) && !isPng(*bytes)) return fail("Аватар должен быть в формате JPEG или PNG");
  std::string key;
  do {
    key = hexEncode(randomBytes(12));
  } while (avatars_.contains(key));
  avatars_[key] = base64;
  touch("avatar", key);
  return key;
}

void ChatService::setAvatar(Turn& turn, const json::object& cmd) {
  ChatUser& me = users_.at(turn.from.userId);
  const std::string text = getString(cmd, "text");
  std::string key;
  // Empty text means removal: key stays empty and the old image is still erased below. A failed
  // store returns before that, so the current avatar survives it.
  if (!text.empty()) {
    auto stored = storeAvatarLocked(text);
    if (!stored) return replyError(turn, "setAvatar", stored.error().text());
    key = *stored;
  }
  if (!me.avatarKey.empty()) {
    avatars_.erase(me.avatarKey);
    touch("avatar", me.avatarKey);
  }
  me.avatarKey = key;
  touch("user", me.id);
  reply(turn, json::object{{"type", "avatarSaved"}});
  stateToRelatedLocked(turn, me.id);
}

void ChatService::setAbout(Turn& turn, const json::object& cmd) {
  ChatUser& me = users_.at(turn.from.userId);
  const std::string text = getString(cmd, "text");
  // The length is checked on the raw text, which is also stored untrimmed. Text that utf8Length
  // can't measure is refused.
  auto length = utf8Length(text);
  if (!length || *length > kMaxAboutCharacters) {
    return replyError(turn, "setAbout", "Описание должно быть не длиннее 1000 символов");
  }
  me.about = text;
  touch("user", me.id);
  reply(turn, json::object{{"type", "aboutSaved"}});
  // Only the user's own state is queued, since friends fetch the description on demand through
  // friendProfile.
  turn.stateUsers.insert(me.id);
}

// One setting per command type; a type not named in the branches lands on keepMessagesUnread, so a
// new type needs its own branch. A missing "enabled" is an error, not false.
void ChatService::setPrivacy(Turn& turn, const json::object& cmd, std::string_view type) {
  ChatUser& me = users_.at(turn.from.userId);
  auto enabled = getBool(cmd, "enabled");
  if (!enabled) return replyError(turn, type, "Не указано значение настройки");
  std::string saved;
  if (type == "setFriendRequestPrivacy") {
    const std::string retry = getString(cmd, "friendRequestRetry");
    // Checked before either field is written, so a bad value can't leave half of the command
    // applied. An empty one keeps the stored policy.
    if (!retry.empty() && retry != "immediate" && retry != "nextDay" && retry != "nextMonth" && retry != "never") {
      return replyError(turn, type, "Неизвестный срок повторной заявки");
    }
    me.rejectFriendRequests = *enabled;
    if (!retry.empty()) me.friendRequestRetry = retry;
    saved = "friendRequestPrivacySaved";
  } else if (type == "setLastSeenPrivacy") {
    me.hideLastSeen = *enabled;
    saved = "lastSeenPrivacySaved";
  } else if (type == "setPlatformPrivacy") {
    me.hidePlatform = *enabled;
    saved = "platformPrivacySaved";
  } else {
    me.keepMessagesUnread = *enabled;
    saved = "readPrivacySaved";
  }
  touch("user", me.id);
  reply(turn, json::object{{"type", saved}});
  stateToRelatedLocked(turn, me.id);
}

void ChatService::rotateFriendId(Turn& turn, const json::object& cmd) {
  ChatUser& me = users_.at(turn.from.userId);
  // The client must name the id it believes is current. If two devices ask at once, the second
  // still sends the old id and is refused instead of rotating again.
  if (getString(cmd, "friendId") != me.friendId) {
    return replyError(turn, "rotateFriendId", "ID уже изменился. Обновите профиль и попробуйте снова");
  }
  // userByFriendId_ has to follow friendId: the old key is erased while me.friendId still holds
  // it, and the old id then no longer finds this user.
  userByFriendId_.erase(me.friendId);
  me.friendId = newFriendIdLocked();
  userByFriendId_[me.friendId] = me.id;
  touch("user", me.id);
  reply(turn, json::object{{"type", "friendIdRotated"}});
  stateToRelatedLocked(turn, me.id);
}

void ChatService::setAway(Turn& turn, const json::object& cmd) {
  auto away = getBool(cmd, "away");
  if (!away) return replyError(turn, "setAway", "Не указано состояние");
  ChatUser& me = users_.at(turn.from.userId);
  // Away is set per connection but judged per user, so the result is taken before and after the
  // change. If it comes out the same, neither lastSeen nor presence is updated.
  const bool before = awayLocked(me.id);
  turn.from.away = *away;
  const std::int64_t idle = std::max<std::int64_t>(0, getInt(cmd, "idleMillis").value_or(0));
  if (before != awayLocked(me.id)) {
    // Going away is dated back to when the idling began: at 1,000,000 ms with 300,000 ms idle,
    // lastSeen becomes 700,000. Coming back uses the current time. A missing or negative idle
    // counts as 0, which keeps lastSeen out of the future.
    me.lastSeen = clock_.unixMillis() - (*away ? idle : 0);
    touch("user", me.id);
    presenceChangedLocked(turn, me.id);
  }
}

}  // namespace mervik::devserver
