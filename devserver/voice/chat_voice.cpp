// Air in the chat server: the "voice" commands (join, state, leave), removal by the owner, the
// relayed packets of the direct transport, address proofs and ticket refreshes, and what the
// "state" snapshots show of it. The packets are passed on as they came: the server never looks
// inside them.

#include <algorithm>

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/json_util.hpp"
#include "devserver/voice/voice_replies.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

constexpr std::size_t kVoiceKeyBytes = 32;
// Relayed packets: a 25-byte header, a 16-byte challenge at least, a 964-byte frame at most.
constexpr std::size_t kSmallestPacket = 41;
constexpr std::size_t kLargestPacket = 1005;
// Base64 length of the largest packet, padding included: (1005 + 2) / 3 * 4 = 335 * 4 = 1340
// characters.
constexpr std::size_t kLargestPacketText = (kLargestPacket + 2) / 3 * 4;

// A missing key, a value that is no string, text over `maxText` and bad base64 give the same
// nullopt, so callers need one test. The length is checked first, so an oversized field is never
// decoded.
std::optional<Bytes> decodedBase64(const json::object& o, std::string_view key, std::size_t maxText) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string() || it->value().get_string().size() > maxText) return std::nullopt;
  auto bytes = base64Decode(std::string_view(it->value().get_string()));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Takes the lock itself, unlike the "Locked" methods here, which expect the caller to hold it. An
// empty address leaves "server" out of what directLocked() builds.
void ChatService::setVoiceServer(std::string address) {
  std::lock_guard lock(mu_);
  voiceServer_ = std::move(address);
}

// A room carries its own name; another kind of chat is named after its channel, and the result is
// empty when that channel is not found.
std::string ChatService::voiceRoomNameLocked(const Conversation& chat) const {
  if (chat.kind == Conversation::Kind::Room) return chat.name;
  const Channel* channel = channelLocked(chat.channelId);
  return channel ? channel->name : std::string();
}

// Marks the users whose "state" is out of date: the chat's audience and those on air in the room.
// The second loop is needed for a call, which can have air in a room that has no conversation.
void ChatService::voiceChangedLocked(Turn& turn, const std::string& room) {
  if (const Conversation* chat = conversationLocked(room)) {
    for (const auto& member : audienceLocked(*chat)) turn.stateUsers.insert(member);
  }
  for (const VoiceParticipant* p : voice_.in(room)) turn.stateUsers.insert(p->userId);
  turn.stateUsers.erase("service");
}

// Ends the air of one connection, or does nothing if it has none. The user who left is marked by
// hand, because after leave() they are no longer among those on air and may not be in the chat's
// audience either.
void ChatService::endVoiceLocked(Turn& turn, std::uint64_t connection) {
  auto left = voice_.leave(connection);
  if (!left) return;
  turn.stateUsers.insert(left->userId);
  voiceChangedLocked(turn, left->room);
  // The connection may have moved on already: its room is cleared only while it still names the
  // room just left, so a newer choice survives.
  if (auto it = connections_.find(connection); it != connections_.end() && it->second->room == left->room) {
    it->second->room.clear();
  }
}

// Ends air whose grounds have gone. Calls are pruned first, so the loop judges air against the
// calls that remain.
void ChatService::pruneVoiceLocked(Turn& turn) {
  pruneCallsLocked(turn);
  for (std::uint64_t id : voice_.connections()) {
    const VoiceParticipant* p = voice_.ofConnection(id);
    if (p == nullptr) continue;
    // A call's air lasts while the call holds it on this connection.
    if (const Call* call = calls_.find(p->room)) {
      auto held = call->participants.find(p->userId);
      // If a user's call air is on connection 7 and they then join the call from connection 9, the
      // call holds 9, so the air on 7 ends here. The `continue` keeps calls away from the
      // conversation tests below, which they need not pass.
      if (held == call->participants.end() || held->second != id) endVoiceLocked(turn, id);
      continue;
    }
    auto it = connections_.find(id);
    const Conversation* chat = conversationLocked(p->room);
    // Gone with its connection, its room, its access, or by moving the connection elsewhere.
    if (it == connections_.end() || chat == nullptr || !canSeeLocked(p->userId, *chat) || it->second->room != p->room) {
      endVoiceLocked(turn, id);
    }
  }
}

// One command has three uses: without a true "enabled" it is a leave, with an empty "from" a join,
// and with the current voice id as "from" a change of flags or key. A join runs on into the code
// for a change, so it sets its flags and key in the same step.
void ChatService::voiceCommand(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string from = getString(cmd, "from");
  const std::uint64_t id = turn.from.id;
  VoiceParticipant* current = voice_.ofConnection(id);
  if (!getBool(cmd, "enabled").value_or(false)) {
    // An empty "room" or "from" matches whatever air there is, while a filled one must agree with
    // it. A late leave naming an earlier voice id therefore cannot end the air of a rejoin.
    if (current != nullptr && (room.empty() || room == current->room) && (from.empty() || from == current->voiceId)) {
      endVoiceLocked(turn, id);
    }
    return;
  }
  const Conversation* chat = conversationLocked(room);
  Call* call = calls_.find(room);
  // Being in the call is enough to go on air in it, even where no conversation is found. Others
  // need a chat they can see that is not a direct one, so a direct chat gets air only through a
  // call.
  const bool inCall = call != nullptr && call->participants.contains(turn.from.userId);
  if (turn.from.peer == nullptr || (!inCall && (chat == nullptr || chat->kind == Conversation::Kind::Direct ||
                                                !canSeeLocked(turn.from.userId, *chat)))) {
    return reply(turn, json::object{{"type", "error"},
                                    {"command", "voice"},
                                    {"text", "Эфир недоступен"},
                                    {"reason", "unavailable"},
                                    {"roomName", chat ? voiceRoomNameLocked(*chat) : std::string()}});
  }
  if (from.empty()) {
    // A join: every one gets a new voice id, even a rejoin of the same room.
    if (current != nullptr) endVoiceLocked(turn, id);
    // An empty or unknown "replaceVoice" takes nothing over and is no error; the join goes on.
    takeOverVoiceLocked(turn, getString(cmd, "replaceVoice"), "transferred", "Эфир перенесён на другое устройство");
    current = &voice_.join(id, turn.from.userId, room);
    // The ticket is issued for this air's raw id, the same id voiceAddress() later checks the
    // registration reply against.
    current->ticket = voiceTickets_.issueTicket(current->rawId, clock_.unixMillis());
    // Needed for the air to last: outside a call, pruneVoiceLocked() ends air whose connection
    // names another room.
    turn.from.room = room;
    // The call is held where its air is: a take-over moves it to this connection.
    if (inCall) call->participants[turn.from.userId] = id;
    calls_.dropRoomInvite(room, getString(cmd, "inviteId"), turn.from.userId, true);
    // No STUN or TURN here: loopback host candidates are all a WebRTC peer needs.
    reply(turn, json::object{{"type", "ice"}, {"servers", json::array{}}});
    logf("devserver: %s on air in %s as %s", turn.from.userId.c_str(), room.c_str(), current->voiceId.c_str());
  } else if (current == nullptr || from != current->voiceId || room != current->room) {
    // A change for an air that has ended meanwhile: the client learns so from the next "state".
    return;
  }
  // A flag left out counts as false, so a change has to repeat the flags that are to stay set: one
  // sent only for "deaf" also unmutes.
  current->muted = getBool(cmd, "muted").value_or(false);
  current->deaf = getBool(cmd, "deaf").value_or(false);
  current->manualMute = getBool(cmd, "manualMute").value_or(false);
  // A 32-byte key is (32 + 2) / 3 * 4 = 44 characters of base64. The limit of 64 only bounds the
  // decoding; the exact size is tested below.
  auto key = decodedBase64(cmd, "voiceKey", 64);
  if (getBool(cmd, "experimental").value_or(false) && key && key->size() == kVoiceKeyBytes) {
    // The same key sent again, as with a mute toggle, keeps the address already proven.
    if (*key != current->key) {
      // A new key is a new transport: its address must be proven again.
      current->key = std::move(*key);
      current->address.reset();
    }
    current->direct = true;
  } else {
    // Without the flag or a key of the right size the transport is off, and key and address go
    // with it, so switching it on again starts from a fresh proof.
    current->direct = false;
    current->key.clear();
    current->address.reset();
  }
  voiceChangedLocked(turn, room);
}

// Ends the account's air on another connection and tells that connection why. The message goes out
// first, since it needs the room from the record that endVoiceLocked() removes; the connection id
// is copied for the same reason.
void ChatService::takeOverVoiceLocked(Turn& turn, const std::string& voiceId, std::string_view reason,
                                      std::string_view text) {
  const VoiceParticipant* other = voiceId.empty() ? nullptr : voice_.byVoiceId(voiceId);
  // Only the account's own air on another connection can be taken over or ended this way.
  if (other == nullptr || other->userId != turn.from.userId || other->connection == turn.from.id) return;
  const std::uint64_t connection = other->connection;
  // If the connection is no longer there, the message is skipped but the air still ends.
  if (auto it = connections_.find(connection); it != connections_.end()) {
    const Conversation* chat = conversationLocked(other->room);
    sendToConnection(*it->second, json::object{{"type", "error"},
                                               {"command", "voice"},
                                               {"text", text},
                                               {"reason", reason},
                                               {"roomName", chat ? voiceRoomNameLocked(*chat) : std::string()}});
  }
  endVoiceLocked(turn, connection);
}

// Uses the same path as a take-over, so a voice id that is unknown, another account's or this
// connection's own is ignored without a reply.
void ChatService::disconnectRemoteVoice(Turn& turn, const json::object& cmd) {
  takeOverVoiceLocked(turn, getString(cmd, "to"), "disconnected", "Эфир завершён с другого устройства");
}

void ChatService::removeVoiceMember(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  VoiceParticipant* target = voice_.byVoiceId(getString(cmd, "to"));
  const Conversation* chat = conversationLocked(room);
  // The target must be on air in the very room named, because the right to remove is checked
  // against that room. Otherwise a right held in one room would reach someone on air in another.
  if (target == nullptr || chat == nullptr || target->room != room) {
    return replyError(turn, "removeVoiceMember", "Участник уже не в эфире");
  }
  if (!holdsInChatLocked(turn.from.userId, *chat, "removeVoiceMember")) {
    return replyError(turn, "removeVoiceMember", "Недостаточно прав, чтобы отключать участников от эфира");
  }
  const std::uint64_t connection = target->connection;
  if (auto it = connections_.find(connection); it != connections_.end()) {
    sendToConnection(*it->second, json::object{{"type", "error"},
                                               {"command", "voice"},
                                               {"text", "Вас отключили от эфира"},
                                               {"reason", "removed"},
                                               {"roomName", voiceRoomNameLocked(*chat)}});
  }
  endVoiceLocked(turn, connection);
}

// Passes one packet to one peer. A failed check drops it without a reply, as a late packet is
// normal when someone has just left, muted or changed transport.
void ChatService::voiceRelay(Turn& turn, const json::object& cmd) {
  const VoiceParticipant* me = voice_.ofConnection(turn.from.id);
  // Someone muted is not heard: what a muted client still sends goes nowhere.
  if (me == nullptr || !me->direct || me->muted || getString(cmd, "from") != me->voiceId) return;
  const VoiceParticipant* to = voice_.byVoiceId(getString(cmd, "to"));
  // Both ends must be on the direct transport and in the same room, and a packet to oneself is
  // dropped.
  if (to == nullptr || to == me || to->room != me->room || !to->direct) return;
  // Decoded only to measure it: the text itself is sent on. The room in the event comes from the
  // sender's record, as the command's own "room" is not read.
  auto packet = decodedBase64(cmd, "data", kLargestPacketText);
  if (!packet || packet->size() < kSmallestPacket || packet->size() > kLargestPacket) return;
  auto it = connections_.find(to->connection);
  if (it == connections_.end()) return;
  sendToConnection(*it->second, json::object{{"type", "voiceRelay"},
                                             {"room", me->room},
                                             {"from", me->voiceId},
                                             {"to", to->voiceId},
                                             {"data", getString(cmd, "data")}});
}

// Last step of a registration: the client brings back the reply it got for its ticket, and
// checkReply() yields the address named in it. Only then do peers see an address for this
// participant.
void ChatService::voiceAddress(Turn& turn, const json::object& cmd) {
  VoiceParticipant* me = voice_.ofConnection(turn.from.id);
  if (me == nullptr || !me->direct || getString(cmd, "from") != me->voiceId) return;
  // A 63-byte reply is (63 + 2) / 3 * 4 = 84 characters, well within the limit.
  auto reply = decodedBase64(cmd, "data", 128);
  auto address = reply ? voiceTickets_.checkReply(*reply, me->rawId, clock_.unixMillis()) : std::nullopt;
  if (!address) {
    logf("devserver: a voice address proof of %s was refused", me->voiceId.c_str());
    return;
  }
  // Proving the same address again changes nothing for the peers, so no new "state" is caused.
  if (me->address == address) return;
  me->address = address;
  // The peers learn the candidate address from their next "state".
  for (const VoiceParticipant* p : voice_.in(me->room)) turn.stateUsers.insert(p->userId);
}

// Replaces the ticket while voice id, key and proven address stay as they are. No "state" round is
// needed, because directLocked() shows a ticket to its owner alone and the reply below already
// carries it.
void ChatService::voiceRefresh(Turn& turn, const json::object& cmd) {
  VoiceParticipant* me = voice_.ofConnection(turn.from.id);
  if (me == nullptr || !me->direct || getString(cmd, "from") != me->voiceId) return;
  me->ticket = voiceTickets_.issueTicket(me->rawId, clock_.unixMillis());
  reply(turn, json::object{{"type", "voiceTicket"},
                           {"room", me->room},
                           {"from", ""},
                           {"to", me->voiceId},
                           {"data", base64Encode(me->ticket)}});
}

// The fields are left out, not set to false, when this connection is not on air.
void ChatService::addVoiceFieldsLocked(json::object& member, const ChatConnection& c) const {
  const VoiceParticipant* p = voice_.ofConnection(c.id);
  if (p == nullptr) return;
  member["voice"] = p->voiceId;
  member["muted"] = p->muted;
  member["deaf"] = p->deaf;
  member["direct"] = p->direct;
}

// Lists accounts, not connections, with names as the viewer sees them.
json::array ChatService::voiceMembersLocked(const ChatUser& viewer, const std::string& room) const {
  json::array out;
  std::set<std::string> seen;
  for (const VoiceParticipant* p : voice_.in(room)) {
    const ChatUser* u = userLocked(p->userId);
    // insert() reports false for an id already seen, so an account on air from two connections is
    // listed once. Participants whose account is not found are skipped.
    if (u == nullptr || !seen.insert(u->id).second) continue;
    out.push_back(json::object{{"friendId", u->friendId}, {"name", displayNameLocked(viewer, *u)}});
  }
  return out;
}

// Describes the account's air on another connection, or nothing if this connection is on air
// itself. With several, the first in the order of `connections_` is shown. Its "id" is what a
// client sends back as "replaceVoice" to take the air over, or as "to" to end it.
std::optional<json::object> ChatService::remoteVoiceLocked(const ChatConnection& c) const {
  if (voice_.ofConnection(c.id) != nullptr) return std::nullopt;
  for (const auto& [id, other] : connections_) {
    const VoiceParticipant* p = voice_.ofConnection(id);
    if (p == nullptr || other->userId != c.userId) continue;
    const Call* call = calls_.find(p->room);
    return json::object{{"id", p->voiceId},
                        {"room", p->room},
                        {"callName", call ? callNameLocked(users_.at(c.userId), *call) : std::string()},
                        {"muted", p->muted},
                        {"deaf", p->deaf},
                        {"canDisconnect", true}};
  }
  return std::nullopt;
}

// What this connection needs for the direct transport: its own key and ticket, and the keys of the
// direct participants in its room. "peers" is present even when empty.
std::optional<json::object> ChatService::directLocked(const ChatConnection& c) const {
  const VoiceParticipant* me = voice_.ofConnection(c.id);
  if (me == nullptr || !me->direct) return std::nullopt;
  json::object direct{{"id", me->voiceId}, {"key", base64Encode(me->key)}};
  if (!voiceServer_.empty()) direct["server"] = voiceServer_;
  if (!me->ticket.empty()) direct["ticket"] = base64Encode(me->ticket);
  json::object peers;
  for (const VoiceParticipant* p : voice_.in(me->room)) {
    if (p == me || !p->direct) continue;
    json::object peer{{"key", base64Encode(p->key)}};
    // A peer with no proven address is still listed, since its key is enough to seal packets that
    // go through voiceRelay().
    if (p->address) peer["address"] = p->address->text();
    peers[p->voiceId] = std::move(peer);
  }
  direct["peers"] = std::move(peers);
  return direct;
}

// The same answer as answerVoiceReply(), but taken as a request body and with failures returned
// instead of sent. The body is parsed before the lock is taken, so a long one does not hold up the
// chat.
Result<void> ChatService::voiceReplyUpload(const std::string& userId, std::string_view command) {
  auto parsed = parseObject(command, kVoiceReplyBodyLimit);
  if (!parsed) return fail("the body must be one JSON object");
  std::lock_guard lock(mu_);
  if (getString(*parsed, "type") != "answerVoiceReply") return fail("only \"answerVoiceReply\" is taken here");
  auto text = parsed->find("text");
  if (text == parsed->end() || !text->value().is_string()) return fail("\"text\" must be a string");
  const Conversation* chat = conversationLocked(getString(*parsed, "room"));
  const ChatMessage* m = messageLocked(getString(*parsed, "messageId"));
  // An unknown chat, a hidden message and a message from another room give the same error, so the
  // caller does not learn which it was.
  if (chat == nullptr || !canSeeLocked(userId, *chat) || m == nullptr || m->room != chat->id ||
      !visibleLocked(userId, *m)) {
    return fail("unknown message");
  }
  // Recorded only after the checks, so a refused upload leaves no trace among the commands.
  recordCommandLocked(userId, command);
  storeVoiceReplyLocked(userId, m->id, std::string(text->value().as_string()));
  return {};
}

}  // namespace mervik::devserver
