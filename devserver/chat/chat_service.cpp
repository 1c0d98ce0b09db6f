/*
 * Runs the server side of the chat: it admits WebSocket connections, turns their JSON commands
 * into changes of shared in-memory state and sends events back. A connection goes through
 * handshake, onOpen, onMessage for each text and onClose. A command gets a Turn; dispatchLocked
 * passes it to a handler, which replies and names affected users in stateUsers, and
 * finishTurnLocked then sends those users fresh state and persists. The control functions further
 * down use the same helpers without a socket. The mutex mu_ guards the state, and functions ending
 * in Locked expect it to be held.
 */
#include "devserver/chat/chat_service.hpp"

#include <boost/json.hpp>

#include "devserver/json_util.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace json = boost::json;

// Ties a socket to the service by id only. The entry in connections_ may go first, after a reset
// for instance, and late events then find nothing and are ignored. The service itself must outlive
// these handlers.
class ChatService::Connection final : public WebSocketHandler {
 public:
  Connection(ChatService& service, std::uint64_t id) : service_(service), id_(id) {}
  void onMessage(std::string_view text) override { service_.onMessage(id_, text); }
  void onClose() override { service_.onClose(id_); }

 private:
  ChatService& service_;
  std::uint64_t id_;
};

// Strips ASCII white space only; a no-break space or other Unicode space at the ends stays and
// counts as a character.
std::string trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Counts code points, not bytes, and gives nullopt for a broken sequence, so callers can tell bad
// text from empty text. "Да" is 4 bytes and gives 2.
std::optional<std::size_t> utf8Length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the sequence: 0xD0 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and gives 0.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Refusing 0 also keeps the loop from standing still, and the second test keeps the inner loop
    // from reading past the end of a cut-off sequence.
    if (length == 0 || i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
    }
    i += length;
    ++count;
  }
  return count;
}

// Judges the trimmed name, so a caller must store trimmed(name) and not the raw text. Spaces
// inside are fine, but a tab or line break inside is refused as a control character.
bool validNickname(std::string_view name) {
  const std::string t = trimmed(name);
  // Must come before the byte tests: once the text is known to be well formed, the byte after 0xC2
  // is at least 0x80, so testing its upper bound is enough to find a C1 control.
  auto length = utf8Length(t);
  if (!length || *length == 0 || *length > kMaxNameCharacters) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080–U+009F (C1 controls) are 0xC2 0x80–0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F) return false;
  }
  return true;
}

ChatService::ChatService(RecordStore& store, Clock& clock) : store_(store), clock_(clock) {}

ChatService::~ChatService() { shutdown(); }

// An empty key turns the check in handshake off. A new key applies to later handshakes; open
// connections stay.
void ChatService::setConnectionKey(std::string key) {
  std::lock_guard lock(mu_);
  connectionKey_ = std::move(key);
}

// The hook gets the account id of a user just created. handshake and ensureUser call it after
// releasing mu_.
void ChatService::setNewUserHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  newUserHook_ = std::move(hook);
}

void ChatService::shutdown() {
  // Stopped before mu_ is taken, because scheduled tasks such as the activity check lock mu_
  // themselves.
  scheduler_.stop();
  // The connections are gathered under the lock and closed after it, since a close leads to
  // onClose, which locks mu_. By then connections_ is empty, so onClose returns at once and no
  // presence changes are sent during the stop. A second call, as from the destructor, finds
  // nothing left to close.
  std::vector<std::shared_ptr<ChatConnection>> live;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, c] : connections_) live.push_back(c);
    connections_.clear();
    fileKeys_.clear();
  }
  for (auto& c : live) {
    if (c->peer) c->peer->close(1001, "server stopping");
  }
}

// Empties the chat but leaves the service running: the connection key, the hooks and stopped_
// stay. nextConnectionId_ is not reset either, so a late onClose of an old socket cannot hit a new
// connection. A new container of chat state has to be cleared here as well.
void ChatService::reset() {
  std::vector<std::shared_ptr<ChatConnection>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : connections_) live.push_back(c);
    connections_.clear();
    fileKeys_.clear();
    users_.clear();
    userByAccount_.clear();
    userByFriendId_.clear();
    conversations_.clear();
    channels_.clear();
    messages_.clear();
    avatars_.clear();
    commands_.clear();
    voiceReplyReady_.clear();
    voiceReplyAnswers_.clear();
    voice_.clear();
    calls_.clear();
    demoVoices_.clear();
    steamGames_.clear();
    // The marked records have just been dropped, so their marks must go with them.
    dirty_.clear();
    seq_ = 0;
  }
  for (auto& c : live) {
    if (c->peer) c->peer->close(1012, "server reset");
  }
}

// Decides whether a socket may open, and creates the chat user on an account's first connection.
// The connection key is checked before the session, and the nickname only when a user has to be
// made. Nothing enters connections_ here; that waits for onOpen, so an upgrade that is not
// completed leaves no connection behind.
UpgradeDecision ChatService::handshake(const WebRequest& head, const std::optional<SessionIdentity>& who) {
  UpgradeDecision decision;
  std::string connectionKey;
  {
    std::lock_guard lock(mu_);
    connectionKey = connectionKey_;
  }
  if (!connectionKey.empty() && bearerToken(head) != connectionKey) {
    decision.refusal = WebResponse::text(403, "the connection key was refused\n");
    return decision;
  }
  if (!who) {
    decision.refusal = WebResponse::text(401, "the session is not valid; sign in again\n");
    return decision;
  }
  // Used only for a new account. An existing user keeps their name, whatever the query says.
  const std::string nickname = trimmed(head.queryValue("name").value_or(""));
  auto connection = std::make_shared<ChatConnection>();
  connection->accountId = who->accountId;
  connection->sessionId = who->sessionId;
  connection->platform = head.header("X-Mervik-Platform") == "mobile" ? "mobile" : "desktop";
  connection->away = head.queryValue("away").value_or("") == "1";
  connection->copies = head.header("X-Mervik-Attachment-Copies") == "1";
  // Checks count only together with copies, so copyChecks implies copies.
  connection->copyChecks = connection->copies && head.header("X-Mervik-Attachment-Checks") == "1";
  std::function<void(const std::string&)> newUserHook;
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock as the user's creation, so no user is made once shutdown has set
    // the flag.
    if (stopped_) {
      decision.refusal = WebResponse::text(503, "the server is stopping\n");
      return decision;
    }
    ChatUser* user = userByAccountLocked(who->accountId);
    if (user == nullptr) {
      if (nickname.empty()) {
        decision.refusal = WebResponse::text(409, "a nickname is required for a new account\n");
        return decision;
      }
      if (!validNickname(nickname)) {
        decision.refusal = WebResponse::text(400, "the nickname must be 1 to 32 characters without control characters\n");
        return decision;
      }
      user = &createUserLocked(who->accountId, nickname);
      persistLocked();
      newUserHook = newUserHook_;
    }
    connection->userId = user->id;
    connection->id = nextConnectionId_++;
    // A client that connects while idle was last seen when its idle time began: with a clock of
    // 1000000 and an idle time of 60000, lastSeen is 940000. A missing, unreadable or negative
    // value counts as 0.
    if (connection->away) {
      std::int64_t idle = 0;
      if (auto value = head.header("X-Mervik-Idle-Millis"); !value.empty()) idle = std::atoll(std::string(value).c_str());
      user->lastSeen = clock_.unixMillis() - std::max<std::int64_t>(0, idle);
    }
  }
  // Called without mu_, so the hook can use methods of this class that lock it, such as
  // makeFriends.
  if (newUserHook) newUserHook(who->accountId);
  decision.headers.set("X-Mervik-Presence", "1");
  decision.open = [this, connection](std::shared_ptr<WebSocketPeer> peer) -> std::shared_ptr<WebSocketHandler> {
    // The peer must be set before onOpen, which sends the first state through it or closes it.
    connection->peer = std::move(peer);
    onOpen(connection);
    return std::make_shared<Connection>(*this, connection->id);
  };
  return decision;
}

// Makes the connection live: gives it a file key, registers it and sends its first state.
void ChatService::onOpen(const std::shared_ptr<ChatConnection>& connection) {
  std::lock_guard lock(mu_);
  // A shutdown or reset may have come between handshake and this call. The connection is then not
  // registered, so its onClose will find nothing to undo.
  if (stopped_ || !users_.contains(connection->userId)) {
    connection->peer->close(1001, "server stopping");
    return;
  }
  // Both values are read before the connection is registered, to be compared with those after it.
  const bool wasOnline = onlineLocked(connection->userId);
  const bool wasAway = awayLocked(connection->userId);
  // The key is what fileCaller later turns into a user, so it must be unique among open
  // connections.
  do {
    connection->fileKey = randomToken();
  } while (fileKeys_.contains(connection->fileKey));
  fileKeys_[connection->fileKey] = connection->userId;
  connections_[connection->id] = connection;
  Turn turn{*connection, {}, nullptr};
  // The user's own connections get the state in any case, because the new one has nothing yet.
  turn.stateUsers.insert(connection->userId);
  // Others are told only if something changed for them: the user came online, or a first active
  // device ended their away status. A second active device changes neither.
  if (!wasOnline || wasAway != awayLocked(connection->userId)) presenceChangedLocked(turn, connection->userId);
  finishTurnLocked(turn);
  logf("devserver: chat connection %llu opened for %s", static_cast<unsigned long long>(connection->id),
       connection->userId.c_str());
}

// Takes the connection out first and then works out presence from those that remain.
void ChatService::onClose(std::uint64_t connectionId) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(connectionId);
  if (it == connections_.end()) return;
  // This copy keeps the object alive after the erasure below, as the turn holds a reference to it.
  std::shared_ptr<ChatConnection> connection = it->second;
  const bool wasAway = awayLocked(connection->userId);
  connections_.erase(it);
  fileKeys_.erase(connection->fileKey);
  // Without a peer, nothing sent during the rest of this turn can go to the closed socket.
  connection->peer.reset();
  Turn turn{*connection, {}, nullptr};
  if (ChatUser* user = userLocked(connection->userId)) {
    if (!onlineLocked(user->id)) {
      // Someone who was away left earlier than now, so the last-seen time they already have is
      // kept.
      if (!wasAway) user->lastSeen = clock_.unixMillis();
      touch("user", user->id);
      presenceChangedLocked(turn, user->id);
    } else if (wasAway != awayLocked(user->id)) {
      presenceChangedLocked(turn, user->id);
    }
  }
  finishTurnLocked(turn);
}

// Parsing needs no shared state and is done before the lock, so a long text does not hold up other
// connections.
void ChatService::onMessage(std::uint64_t connectionId, std::string_view text) {
  auto parsed = parseObject(text, 512 * 1024);
  std::lock_guard lock(mu_);
  auto it = connections_.find(connectionId);
  if (it == connections_.end()) return;
  std::shared_ptr<ChatConnection> connection = it->second;
  // Recorded before the parse result is looked at, so commandsOf also shows texts that were not
  // valid commands.
  recordCommandLocked(connection->userId, text);
  if (!parsed) {
    // Not the protocol at all: say so with the close code for bad payloads.
    connection->peer->close(1007, "commands must be JSON objects");
    return;
  }
  Turn turn{*connection, {}, nullptr};
  dispatchLocked(turn, *parsed);
  finishTurnLocked(turn);
}

// Keeps a user's latest kRecordedCommands texts, dropping the oldest. Commands given through actAs
// do not pass here and are not recorded.
void ChatService::recordCommandLocked(const std::string& userId, std::string_view text) {
  auto& list = commands_[userId];
  // No client command is longer; bigger ones are kept as their size only.
  constexpr std::size_t kLongest = 65536;
  if (text.size() > kLongest) {
    // A text of 70000 bytes is kept as {"oversized":70000}, which bounds the memory the list can
    // take.
    list.push_back(serializeJson(json::object{{"oversized", text.size()}}));
  } else {
    list.emplace_back(text);
  }
  while (list.size() > kRecordedCommands) list.pop_front();
}

// Picks the handler by the exact "type". Handlers run with mu_ held and report failures through
// replyError, not by a return value. Where one handler serves several types, it gets the type or a
// flag made from it, so a new type in such a group must be known to the handler too.
void ChatService::dispatchLocked(Turn& turn, const json::object& cmd) {
  const std::string type = getString(cmd, "type");
  if (type == "message") return message(turn, cmd);
  if (type == "read") return read(turn, cmd);
  if (type == "delivered") return delivered(turn, cmd);
  if (type == "browse") return browse(turn, cmd);
  if (type == "join") return join(turn, cmd);
  if (type == "leave") return leave(turn, cmd);
  if (type == "showFriends") return showFriends(turn);
  if (type == "olderHistory") return olderHistory(turn, cmd);
  if (type == "editChatMessage") return editMessage(turn, cmd);
  if (type == "deleteChatMessage") return deleteMessage(turn, cmd);
  if (type == "forwardMessages") return forwardMessages(turn, cmd);
  if (type == "setReaction") return setReaction(turn, cmd);
  if (type == "viewReactions") return viewReactions(turn, cmd);
  if (type == "createPoll") return createPoll(turn, cmd);
  if (type == "votePoll") return votePoll(turn, cmd);
  if (type == "directActivity") return directActivity(turn, cmd);
  if (type == "voiceReplyReady") return voiceReplyReady(turn);
  if (type == "answerVoiceReply") return answerVoiceReply(turn, cmd);
  if (type == "friend") return requestFriend(turn, cmd);
  if (type == "acceptFriend") return answerFriend(turn, cmd, true);
  if (type == "declineFriend") return answerFriend(turn, cmd, false);
  if (type == "declineAllFriendRequests") return declineAll(turn);
  if (type == "removeFriend") return removeFriend(turn, cmd);
  if (type == "openDirect") return openDirect(turn, cmd);
  if (type == "closeDirect") return closeDirect(turn, cmd);
  if (type == "getFriendProfile") return friendProfile(turn, cmd);
  if (type == "setFriendAlias") return setAlias(turn, cmd);
  if (type == "getAvatar") return getAvatar(turn, cmd);
  if (type == "name") return setName(turn, cmd);
  if (type == "setAvatar") return setAvatar(turn, cmd);
  if (type == "setAbout") return setAbout(turn, cmd);
  if (type == "setFriendRequestPrivacy" || type == "setLastSeenPrivacy" || type == "setPlatformPrivacy" ||
      type == "setReadPrivacy") {
    return setPrivacy(turn, cmd, type);
  }
  if (type == "rotateFriendId") return rotateFriendId(turn, cmd);
  if (type == "setAway") return setAway(turn, cmd);
  if (type == "create") return createChannelCommand(turn, cmd);
  if (type == "invite") return invite(turn, cmd);
  if (type == "renameChannel" || type == "renameRoom" || type == "createRoom" || type == "setChannelAvatar" ||
      type == "setRoomIcon") {
    return editChannel(turn, cmd, type);
  }
  if (type == "deleteChannel") return deleteChannel(turn, cmd);
  if (type == "leaveChannel") return leaveChannel(turn, cmd);
  if (type == "deleteRoom") return deleteRoom(turn, cmd);
  if (type == "moveRoom") return moveRoom(turn, cmd);
  if (type == "removeChannelMember") return removeMember(turn, cmd);
  if (type == "saveChannelRole") return saveChannelRole(turn, cmd);
  if (type == "deleteChannelRole") return deleteChannelRole(turn, cmd);
  if (type == "editRoomRole") return editRoomRole(turn, cmd);
  if (type == "setMemberPermissions") return setMemberPermissionsCommand(turn, cmd);
  if (type == "setMemberBadge") return setMemberBadgeCommand(turn, cmd);
  if (type == "attachmentCopyAvailable" || type == "declineAttachmentCopy") return copyAnswer(turn, cmd, type);
  if (type == "voice") return voiceCommand(turn, cmd);
  if (type == "voiceRelay") return voiceRelay(turn, cmd);
  if (type == "voiceAddress") return voiceAddress(turn, cmd);
  if (type == "voiceRefresh") return voiceRefresh(turn, cmd);
  if (type == "removeVoiceMember") return removeVoiceMember(turn, cmd);
  if (type == "disconnectRemoteVoice") return disconnectRemoteVoice(turn, cmd);
  if (type == "call") return call(turn, cmd);
  if (type == "inviteCall") return inviteCall(turn, cmd);
  if (type == "acceptCall" || type == "declineCall") return answerCall(turn, cmd, type == "acceptCall");
  if (type == "hangup") return hangup(turn, cmd);
  if (type == "signal") return signal(turn, cmd);
  if (type == "inviteRoom" || type == "inviteVoice") return inviteToRoom(turn, cmd, type == "inviteVoice");
  if (type == "acceptRoomInvite" || type == "declineRoomInvite" || type == "declineVoiceInvite") {
    return answerRoomInvite(turn, cmd, type);
  }
  // An unknown type gets an error and the connection stays open, unlike a text that is not a JSON
  // object. The clientTag is sent back so that the client can match the error to its command.
  replyError(turn, type, type.empty() ? "Команда без типа" : "Команда не поддерживается сервером",
             getString(cmd, "clientTag"));
}

// Ends a turn. Pruning voice comes first because it gets the turn and can still name users to
// update. State is sent here and not in the handlers, so a user affected several times in one turn
// gets it once, with all changes in it.
void ChatService::finishTurnLocked(Turn& turn) {
  pruneVoiceLocked(turn);
  for (const auto& userId : turn.stateUsers) {
    for (ChatConnection* c : connectionsOfLocked(userId)) sendStateLocked(*c);
  }
  turn.stateUsers.clear();
  persistLocked();
}

// Connections made up for control calls, and closed ones, have no peer; events to them are
// dropped.
void ChatService::sendToConnection(const ChatConnection& c, const json::object& event) {
  if (c.peer) c.peer->send(serializeJson(event));
}

// Answers the sender alone. For actAs the turn carries a list, and the reply is collected there
// instead of being sent.
void ChatService::reply(Turn& turn, const json::object& event) {
  if (turn.replies != nullptr) {
    turn.replies->push_back(serializeJson(event));
    return;
  }
  sendToConnection(turn.from, event);
}

void ChatService::replyError(Turn& turn, std::string_view command, std::string_view text, std::string_view clientTag) {
  json::object e{{"type", "error"}, {"command", command}, {"text", text}};
  if (!clientTag.empty()) e["clientTag"] = clientTag;
  reply(turn, e);
}

// Sends the same text to all of the user's devices, so it is serialized once. State differs from
// this: sendStateLocked builds it for each connection.
void ChatService::sendToUserLocked(const std::string& userId, const json::object& event) {
  const std::string text = serializeJson(event);
  for (ChatConnection* c : connectionsOfLocked(userId)) {
    if (c->peer) c->peer->send(text);
  }
}

void ChatService::sendStateLocked(const ChatConnection& c) { sendToConnection(c, stateLocked(c)); }

// The pointers belong to connections_ and are good only while mu_ is held and no connection is
// removed.
std::vector<ChatConnection*> ChatService::connectionsOfLocked(const std::string& userId) {
  std::vector<ChatConnection*> out;
  for (auto& [id, c] : connections_) {
    if (c->userId == userId) out.push_back(c.get());
  }
  return out;
}

// Any open connection counts, also an away one. Without one, only a demo friend's activity stretch
// counts; at the very moment activeUntil is reached the user is offline, which matches the test in
// activityEndedLocked.
bool ChatService::onlineLocked(const std::string& userId) const {
  for (const auto& [id, c] : connections_) {
    if (c->userId == userId) return true;
  }
  const ChatUser* user = userLocked(userId);
  return user != nullptr && user->activeUntil > clock_.unixMillis();
}

// Away means at least one connection and all of them away. A user without connections is not away,
// so callers ask onlineLocked for that case.
bool ChatService::awayLocked(const std::string& userId) const {
  bool any = false;
  for (const auto& [id, c] : connections_) {
    if (c->userId != userId) continue;
    if (!c->away) return false;
    any = true;
  }
  return any;
}

void ChatService::presenceChangedLocked(Turn& turn, const std::string& userId) { stateToRelatedLocked(turn, userId); }

// Appends 24 hex digits from 12 random bytes. It does not look for an existing id; a caller that
// needs certainty repeats the call, as saveChannelRole does.
std::string ChatService::newIdLocked(std::string_view prefix) {
  return std::string(prefix) + hexEncode(randomBytes(12));
}

std::string ChatService::newFriendIdLocked() {
  for (;;) {
    std::string id;
    for (std::uint8_t b : randomBytes(16)) {
      // 256 is not a multiple of 10, so bytes from 250 up are skipped; the 250 values left give
      // each digit 25 times. Byte 137 gives 7.
      if (b >= 250) continue;
      const char digit = static_cast<char>('0' + b % 10);
      // Without a leading zero the id stays 8 digits long even when read as a number, and it
      // cannot equal the service user's "00000000".
      if (id.empty() && digit == '0') continue;
      id.push_back(digit);
      if (id.size() == 8) break;
    }
    // Skipped bytes can leave fewer than 8 digits out of 16, and the id may be taken; either way
    // the loop starts again with new bytes.
    if (id.size() == 8 && !userByFriendId_.contains(id)) return id;
  }
}

// Expects that the account has no user yet and that the name was checked and trimmed. It registers
// the user under id, account and friend id, which have to stay in step. The caller persists.
ChatUser& ChatService::createUserLocked(const std::string& accountId, const std::string& name) {
  ChatUser user;
  do {
    user.id = hexEncode(randomBytes(12));
  } while (users_.contains(user.id));
  user.accountId = accountId;
  user.name = name;
  user.friendId = newFriendIdLocked();
  user.lastSeen = clock_.unixMillis();
  // Copied because user is moved into users_ below, and the id is still needed after that.
  const std::string id = user.id;
  userByAccount_[accountId] = id;
  userByFriendId_[user.friendId] = id;
  users_[id] = std::move(user);
  touch("user", id);
  logf("devserver: chat user %s (%s) created", id.c_str(), name.c_str());
  // Every user has the service's chat, with a welcome.
  Conversation& service = serviceChatLocked(id);
  appendMessageLocked(service, "service",
                      "Добро пожаловать в Mervik! Здесь появляются уведомления о входах в ваш аккаунт.");
  // Looked up again, as serviceChatLocked may have added the service user to users_ in the
  // meantime.
  return users_.at(id);
}

// Finds or makes the user's chat with the service. The id is built from the user's id, so a second
// call finds the same chat: user ab12 has dm-service-ab12.
Conversation& ChatService::serviceChatLocked(const std::string& userId) {
  const std::string id = "dm-service-" + userId;
  auto it = conversations_.find(id);
  if (it != conversations_.end()) return it->second;
  // One service user is shared by all of these chats and is made with the first of them, also
  // after a reset.
  if (!users_.contains("service")) {
    ChatUser service;
    service.id = "service";
    service.name = "Mervik";
    service.friendId = "00000000";
    service.service = true;
    users_["service"] = service;
    touch("user", "service");
  }
  Conversation chat;
  chat.kind = Conversation::Kind::Direct;
  chat.id = id;
  chat.members = {"service", userId};
  chat.service = true;
  touch("conversation", id);
  return conversations_[id] = std::move(chat);
}

// Closes the connections of one session; the user's other sessions stay open. They are closed
// outside the lock because onClose takes it.
void ChatService::sessionEnded(const std::string& sessionId) {
  std::vector<std::shared_ptr<ChatConnection>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : connections_) {
      if (c->sessionId == sessionId) ended.push_back(c);
    }
  }
  // The close arrives at onClose, which updates presence.
  for (auto& c : ended) {
    if (c->peer) c->peer->close(4001, "the session ended");
  }
}

// Writes a sign-in notice to the user's service chat. An account that has not used the chat yet
// gets none, as no user is made for it here.
void ChatService::signedIn(const SignInEvent& event) {
  std::lock_guard lock(mu_);
  ChatUser* user = userByAccountLocked(event.accountId);
  if (user == nullptr) return;
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(event.time));
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r gives UTC, as the text says: a time of 0 reads 1970-01-01 00:00:00. The 19 characters
  // and the end mark fit in stamp.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  const std::string text = "Выполнен вход в ваш аккаунт Mervik.\nIP-адрес: " + event.ip + "\nВремя: " + stamp +
                           " UTC\nУстройство: " + event.device;
  Conversation& chat = serviceChatLocked(user->id);
  ChatMessage& m = appendMessageLocked(chat, "service", text);
  announceMessageLocked(chat, m);
  persistLocked();
}

// Only marks a record as changed. Code that changes a user, message, channel or conversation calls
// this and then reaches persistLocked, directly or through finishTurnLocked.
void ChatService::touch(std::string_view kind, const std::string& id) { dirty_.emplace(std::string(kind), id); }

// --- control API and demo data

Result<ChatUserInfo> ChatService::ensureUser(const std::string& accountId, const std::string& name) {
  // The hook is copied under the lock and called after it, and only if a user was made. For an
  // existing user the given name is ignored, and the info holds their current one.
  std::function<void(const std::string&)> hook;
  ChatUserInfo info;
  {
    std::lock_guard lock(mu_);
    ChatUser* user = userByAccountLocked(accountId);
    if (user == nullptr) {
      if (!validNickname(name)) return fail("the nickname must be 1 to 32 characters");
      user = &createUserLocked(accountId, trimmed(name));
      hook = newUserHook_;
      persistLocked();
    }
    info = {user->id, user->friendId, user->name};
  }
  if (hook) hook(accountId);
  return info;
}

Result<void> ChatService::renameUser(const std::string& accountId, const std::string& name) {
  std::lock_guard lock(mu_);
  ChatUser* user = userByAccountLocked(accountId);
  if (user == nullptr) return fail("the account has no chat user");
  if (!validNickname(name)) return fail("the nickname must be 1 to 32 characters");
  user->name = trimmed(name);
  touch("user", user->id);
  // This tells the people related to the user but leaves the user out, so their own connections
  // get the state in the next step.
  presenceOfUserChangedLocked(user->id);
  for (ChatConnection* c : connectionsOfLocked(user->id)) sendStateLocked(*c);
  persistLocked();
  return {};
}

std::optional<ChatUserInfo> ChatService::userOf(const std::string& accountId) const {
  std::lock_guard lock(mu_);
  const ChatUser* user = userByAccountLocked(accountId);
  if (user == nullptr) return std::nullopt;
  return ChatUserInfo{user->id, user->friendId, user->name};
}

Result<void> ChatService::makeFriends(const std::string& accountA, const std::string& accountB) {
  std::lock_guard lock(mu_);
  ChatUser* a = userByAccountLocked(accountA);
  ChatUser* b = userByAccountLocked(accountB);
  if (a == nullptr || b == nullptr) return fail("both accounts need a chat user (connect once or give a name)");
  if (a == b) return fail("an account cannot befriend itself");
  // No client sent this, so the turn gets an empty connection without a peer. finishTurnLocked
  // still updates both friends.
  ChatConnection none;
  Turn turn{none, {}, nullptr};
  befriendLocked(*a, *b);
  turn.stateUsers.insert(a->id);
  turn.stateUsers.insert(b->id);
  finishTurnLocked(turn);
  return {};
}

// Sends the event text exactly as given; parsing only checks that it is a JSON object. The result
// counts the connections whose send succeeded, so it is 0 when the user is not connected, and the
// event is not kept for later.
Result<std::size_t> ChatService::deliverEvent(const std::string& accountId, const std::string& event) {
  auto parsed = parseObject(event);
  if (!parsed) return fail("the event must be a JSON object");
  std::lock_guard lock(mu_);
  const ChatUser* user = userByAccountLocked(accountId);
  if (user == nullptr) return fail("the account has no chat user");
  std::size_t count = 0;
  for (ChatConnection* c : connectionsOfLocked(user->id)) {
    if (c->peer && c->peer->send(event)) ++count;
  }
  return count;
}

Result<std::vector<std::string>> ChatService::actAs(const std::string& accountId, const std::string& command) {
  auto parsed = parseObject(command);
  if (!parsed) return fail("the command must be a JSON object");
  std::lock_guard lock(mu_);
  const ChatUser* user = userByAccountLocked(accountId);
  if (user == nullptr) return fail("the account has no chat user");
  // This connection is not put in connections_, so acting for a user does not bring them online.
  // The replies come back to the caller, while events for the user still go to their real
  // connections.
  ChatConnection virtualConnection;
  virtualConnection.userId = user->id;
  virtualConnection.accountId = accountId;
  std::vector<std::string> replies;
  Turn turn{virtualConnection, {}, &replies};
  dispatchLocked(turn, *parsed);
  finishTurnLocked(turn);
  return replies;
}

// Oldest first. An unknown account and a user without recorded commands both give an empty list.
std::vector<std::string> ChatService::commandsOf(const std::string& accountId) const {
  std::lock_guard lock(mu_);
  const ChatUser* user = userByAccountLocked(accountId);
  if (user == nullptr) return {};
  auto it = commands_.find(user->id);
  if (it == commands_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

Result<std::string> ChatService::createChannel(const std::string& ownerAccount, const std::string& name,
                                               const std::vector<std::string>& rooms,
                                               const std::vector<std::string>& memberAccounts) {
  std::lock_guard lock(mu_);
  ChatUser* owner = userByAccountLocked(ownerAccount);
  if (owner == nullptr) return fail("the owner has no chat user");
  Channel& channel = newChannelLocked(owner->id, name);
  for (const auto& account : memberAccounts) {
    // Accounts without a chat user are passed over without an error, and an account listed twice
    // joins once.
    if (ChatUser* member = userByAccountLocked(account);
        member != nullptr && std::find(channel.members.begin(), channel.members.end(), member->id) == channel.members.end()) {
      channel.members.push_back(member->id);
    }
  }
  for (const auto& room : rooms) newRoomLocked(channel, room);
  ChatConnection none;
  Turn turn{none, {}, nullptr};
  channelChangedLocked(turn, channel);
  const std::string id = channel.id;
  finishTurnLocked(turn);
  return id;
}

std::vector<std::string> ChatService::roomsOf(const std::string& channelId) const {
  std::lock_guard lock(mu_);
  const Channel* channel = channelLocked(channelId);
  return channel ? channel->rooms : std::vector<std::string>{};
}

// Posts as a user without a client. A non-empty room decides the chat and toAccount is then
// ignored; otherwise the text goes to the direct chat with toAccount.
Result<std::string> ChatService::postMessage(const std::string& accountId, const std::string& room,
                                             const std::string& toAccount, const std::string& text,
                                             std::int64_t ageMillis) {
  std::lock_guard lock(mu_);
  ChatUser* author = userByAccountLocked(accountId);
  if (author == nullptr) return fail("the account has no chat user");
  Conversation* chat = nullptr;
  if (!room.empty()) {
    chat = conversationLocked(room);
    if (chat == nullptr || !canSeeLocked(author->id, *chat)) return fail("unknown room");
  } else {
    ChatUser* to = userByAccountLocked(toAccount);
    if (to == nullptr || to == author) return fail("unknown recipient");
    chat = &directChatLocked(author->id, to->id);
  }
  if (auto length = utf8Length(text); !length || *length == 0 || *length > kMaxMessageCharacters) {
    return fail("the text must be 1 to 2000 characters");
  }
  ChatMessage& m = appendMessageLocked(*chat, author->id, text);
  // Moves the message into the past, by a minute for 60000; a negative age counts as 0. This must
  // precede the announcement, which is made from the message.
  m.time -= std::max<std::int64_t>(0, ageMillis);
  announceMessageLocked(*chat, m);
  // The hook runs while mu_ is held. It gets the revision so that attachPreview can later tell
  // whether the text has been edited since.
  if (linkHook_) linkHook_(m.id, m.revision, m.text);
  const std::string id = m.id;
  // A backdated message is history and does not show its author as active now. For a current one,
  // actedLocked itself ignores users who are not demo friends.
  if (ageMillis <= 0) actedLocked(author->id);
  scheduleAnswerLocked(*chat, author->id, text);
  persistLocked();
  return id;
}

void ChatService::setAnswersDirectMessages(const std::string& accountId, bool answers) {
  std::lock_guard lock(mu_);
  if (ChatUser* user = userByAccountLocked(accountId)) {
    user->answersDirectMessages = answers;
    touch("user", user->id);
    persistLocked();
  }
}

Result<void> ChatService::setBufferLimit(const std::string& accountId, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  ChatUser* user = userByAccountLocked(accountId);
  if (user == nullptr) return fail("the account has no chat user");
  // Zero or less is stored as 0, which bufferLimit reads as "use the default"; a limit of no bytes
  // cannot be set.
  user->bufferLimit = std::max<std::int64_t>(0, bytes);
  touch("user", user->id);
  persistLocked();
  return {};
}

// Counts real connections only, so a demo friend who is online through activity gives 0.
std::size_t ChatService::connectionCount(const std::string& accountId) const {
  std::lock_guard lock(mu_);
  const ChatUser* user = userByAccountLocked(accountId);
  if (user == nullptr) return 0;
  std::size_t n = 0;
  for (const auto& [id, c] : connections_) n += c->userId == user->id ? 1 : 0;
  return n;
}

// --- file buffer

std::optional<FileCaller> ChatService::fileCaller(std::string_view fileKey) const {
  // A key works from onOpen until onClose, reset or shutdown removes it, so file requests need an
  // open chat connection.
  std::lock_guard lock(mu_);
  auto it = fileKeys_.find(std::string(fileKey));
  if (fileKey.empty() || it == fileKeys_.end()) return std::nullopt;
  const ChatUser* user = userLocked(it->second);
  if (user == nullptr) return std::nullopt;
  return FileCaller{user->id, user->accountId};
}

std::int64_t ChatService::bufferLimit(const std::string& userId) const {
  std::lock_guard lock(mu_);
  const ChatUser* user = userLocked(userId);
  return user && user->bufferLimit > 0 ? user->bufferLimit : kDefaultBufferLimit;
}

// Checks an upload before it is accepted. nullopt means allowed, with target filled in; on a
// refusal target is left untouched. A chat the user cannot see is answered like one that does not
// exist.
std::optional<ChatRefusal> ChatService::uploadTarget(const std::string& userId, const std::string& room,
                                                     const std::string& replyTo, UploadTarget& target) const {
  std::lock_guard lock(mu_);
  const Conversation* chat = conversationLocked(room);
  if (chat == nullptr || !canSeeLocked(userId, *chat)) return ChatRefusal{404, "Чат недоступен"};
  if (auto refusal = writeRefusalLocked(userId, *chat); !refusal.empty()) return ChatRefusal{403, refusal};
  if (!replyTo.empty()) {
    const ChatMessage* m = messageLocked(replyTo);
    // The message replied to must be in the same chat and visible to the sender.
    if (m == nullptr || m->room != room || !visibleLocked(userId, *m)) {
      return ChatRefusal{409, "Исходное сообщение недоступно"};
    }
  }
  target = {};
  for (const auto& member : audienceLocked(*chat)) {
    // The sender and the service user are not recipients, so target.recipients may be empty, as in
    // a chat with the service.
    if (member != userId && users_.contains(member) && !users_.at(member).service) target.recipients.push_back(member);
  }
  target.direct = chat->kind == Conversation::Kind::Direct;
  if (!target.direct) {
    if (const Channel* channel = channelLocked(chat->channelId)) target.channelName = channel->name;
    target.roomName = chat->kind == Conversation::Kind::Room ? chat->name : std::string();
  }
  return std::nullopt;
}

// Makes the message for a stored file. The right to write is settled beforehand by uploadTarget;
// if the chat has vanished since, nothing is posted.
void ChatService::postAttachment(const std::string& userId, const std::string& room, const AttachedFile& file,
                                 const std::string& clientTag, const std::string& replyTo) {
  std::lock_guard lock(mu_);
  Conversation* chat = conversationLocked(room);
  if (chat == nullptr) return;
  // The text is empty, and the file, tag and reply are filled in afterwards, so the announcement
  // has to wait until they are set.
  ChatMessage& m = appendMessageLocked(*chat, userId, "");
  m.attachment = file;
  m.clientTag = clientTag;
  m.replyTo = replyTo;
  announceMessageLocked(*chat, m);
  offerVoiceReplyJobLocked(m);
  persistLocked();
}

void ChatService::filesChanged(const std::set<std::string>& userIds) {
  std::lock_guard lock(mu_);
  for (const auto& id : userIds) sendToUserLocked(id, json::object{{"type", "filesChanged"}});
}

std::string ChatService::attachmentMessage(const std::string& room, const std::string& fileId) const {
  std::lock_guard lock(mu_);
  const Conversation* chat = conversationLocked(room);
  if (chat == nullptr) return {};
  // Searches from the newest message back, so if several messages carry the file, the latest one
  // is returned. An empty string means that none does or that the chat is unknown.
  for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it) {
    const ChatMessage* m = messageLocked(*it);
    if (m != nullptr && m->attachment && m->attachment->id == fileId) return m->id;
  }
  return {};
}

}  // namespace mervik::devserver
