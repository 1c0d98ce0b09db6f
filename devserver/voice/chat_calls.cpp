// Calls in the chat server: starting, ringing, accepting, declining, inviting more friends and
// hanging up; the WebRTC signals between the participants of one air; invitations into rooms
// and onto their air; what "state" shows of all that. A call's air is the same air as a room's
// (chat_voice.cpp), in a room named by the call's id. Signals are passed on as they came.
//
// Demo friends that the server plays answer calls themselves: they take the call after a short
// pause and stay on air, as a participant that has no connection, until the call ends.

#include <algorithm>

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/json_util.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

// Limit on the targets of one "call" command; with the caller, a call starts with 8 people at
// most.
constexpr std::size_t kMostCallTargets = 7;
constexpr auto kDemoAnswerDelay = std::chrono::milliseconds(1500);
constexpr auto kFrameInterval = std::chrono::milliseconds(20);
// Further behind than this, the tone starts afresh instead of sending a burst of old frames.
constexpr auto kLongestLag = std::chrono::milliseconds(200);
// Must match kFrameInterval: 1000 / 20 = 50 frames a second, times 60 is 3000.
constexpr std::uint32_t kFramesPerMinute = 3000;
// Participants the server plays get connection numbers that no real connection has.
constexpr std::uint64_t kServerPlayed = std::uint64_t{1} << 63;

}  // namespace

// Tests the top bit alone; the lower 63 bits hold the join counter, so the first such connection
// is 2^63 + 1.
bool ChatService::playedByServer(std::uint64_t connection) { return (connection & kServerPlayed) != 0; }

// The call as this viewer sees it: participants first, then those still ringing, without the
// viewer and without ids that no longer resolve. With B in the call and C ringing, A reads "B, C";
// the fixed word stands in when nobody else is left.
std::string ChatService::callNameLocked(const ChatUser& viewer, const Call& call) const {
  std::vector<std::string> others;
  auto add = [&](const std::string& id) {
    const ChatUser* u = userLocked(id);
    if (id != viewer.id && u != nullptr) others.push_back(displayNameLocked(viewer, *u));
  };
  for (const auto& [id, connection] : call.participants) add(id);
  for (const auto& i : call.invites) add(i.userId);
  std::string name;
  for (const auto& n : others) name += (name.empty() ? "" : ", ") + n;
  return name.empty() ? std::string("Звонок") : name;
}

json::array ChatService::peopleLocked(const ChatUser& viewer, const std::vector<std::string>& ids) const {
  json::array out;
  for (const auto& id : ids) {
    const ChatUser* u = userLocked(id);
    if (u != nullptr && u->id != viewer.id) out.push_back(json::object{{"friendId", u->friendId}, {"name", displayNameLocked(viewer, *u)}});
  }
  return out;
}

// Fills the call part of one connection's state. The user of `c` must exist, as at() throws
// otherwise. "incoming" goes to whichever connection of the invitee asks, while "call" goes to one
// device.
void ChatService::addCallFieldsLocked(json::object& s, const ChatConnection& c) const {
  const ChatUser& me = users_.at(c.userId);
  const Call* mine = calls_.ofMember(me.id);
  // Only the connection that holds the call gets "call"; the member's other devices do not show it
  // as theirs. ofMember() found the member among the participants, so at() has its key. "waiting"
  // is true while fewer than two people are in, as when the caller is alone and the others still
  // ring.
  if (mine != nullptr && mine->participants.at(me.id) == c.id) {
    std::vector<std::string> invitees;
    for (const auto& i : mine->invites) invitees.push_back(i.userId);
    s["call"] = json::object{{"id", mine->id},
                             {"name", callNameLocked(me, *mine)},
                             {"waiting", mine->participants.size() < 2},
                             {"invitees", peopleLocked(me, invitees)}};
  }
  json::array incoming;
  for (const auto& [id, call] : calls_.all()) {
    for (const auto& invite : call.invites) {
      if (invite.userId != me.id) continue;
      const ChatUser* from = userLocked(invite.from);
      json::object record{{"id", call.id},
                          {"inviteId", invite.id},
                          {"name", callNameLocked(me, call)},
                          {"caller", from ? displayNameLocked(me, *from) : std::string()},
                          {"friendId", from ? from->friendId : std::string()}};
      std::vector<std::string> others;
      for (const auto& i : call.invites) others.push_back(i.userId);
      record["invitees"] = peopleLocked(me, others);
      // In a call of two the "caller" field already names the other side, so the list of those
      // present is added for groups only.
      if (call.group) {
        std::vector<std::string> present;
        for (const auto& [pid, connection] : call.participants) present.push_back(pid);
        record["participants"] = peopleLocked(me, present);
      }
      incoming.push_back(std::move(record));
    }
  }
  s["incoming"] = std::move(incoming);

  json::array roomInvites;
  json::array pendingRoom;
  json::array pendingVoice;
  for (const auto& invite : calls_.roomInvites()) {
    const Conversation* chat = conversationLocked(invite.room);
    const ChatUser* invitee = userLocked(invite.userId);
    // Invitations can outlast their room or user until pruneCallsLocked() runs, so leftovers are
    // skipped here.
    if (chat == nullptr || invitee == nullptr) continue;
    if (invite.userId == me.id) {
      const Channel* channel = channelLocked(chat->channelId);
      const ChatUser* from = userLocked(invite.from);
      roomInvites.push_back(json::object{{"id", invite.id},
                                         {"room", invite.room},
                                         {"channelId", chat->channelId},
                                         {"channel", channel ? channel->name : std::string()},
                                         {"name", voiceRoomNameLocked(*chat)},
                                         {"from", from ? displayNameLocked(me, *from) : std::string()},
                                         {"voice", invite.voice}});
    }
    // The pending lists show who is still invited to the place this connection has open, whoever
    // sent the invitation: voice ones against its air room, chat ones against its roster room.
    if (invite.voice && invite.room == c.room) pendingVoice.emplace_back(invitee->friendId);
    if (!invite.voice && invite.room == c.rosterRoom) pendingRoom.emplace_back(invitee->friendId);
  }
  s["roomInvites"] = std::move(roomInvites);
  s["pendingRoomInvitees"] = std::move(pendingRoom);
  s["pendingVoiceInvitees"] = std::move(pendingVoice);
}

bool ChatService::canInviteToCallLocked(const ChatUser& viewer, const ChatUser& other) const {
  const Call* call = calls_.ofMember(viewer.id);
  return call != nullptr && !call->participants.contains(other.id) && !call->invited(other.id);
}

// Marks for a state update everyone the call touches, read from its current members. Call it
// before removing someone, or that person is missed, and after adding someone, so that the new one
// is included.
void ChatService::callChangedLocked(Turn& turn, const Call& call) {
  for (const auto& [id, connection] : call.participants) stateUsers(turn, id);
  for (const auto& i : call.invites) stateUsers(turn, i.userId);
  // Friends see whether they can still be invited.
  for (const auto& [id, connection] : call.participants) {
    if (const ChatUser* u = userLocked(id)) {
      for (const auto& [friendId, alias] : u->friends) stateUsers(turn, friendId);
    }
  }
}

void ChatService::stateUsers(Turn& turn, const std::string& userId) {
  if (userId != "service") turn.stateUsers.insert(userId);
}

// Invites the member and, for a demo friend, schedules the answer. Inviting someone who already
// rings returns the existing invitation id; the extra timer then finds that invitation gone and
// does nothing.
std::string ChatService::inviteToCallLocked(Turn& turn, Call& call, const std::string& userId) {
  const CallInvite& invite = calls_.invite(call, userId, turn.from.userId);
  const ChatUser* u = userLocked(userId);
  if (u != nullptr && u->answersDirectMessages) {
    const std::string callId = call.id;
    const std::string inviteId = invite.id;
    // Only ids are captured, because the call may end during the 1.5 seconds and a reference to it
    // would dangle. The timer runs outside the turn, so it takes the lock itself.
    scheduler_.after(kDemoAnswerDelay, [this, callId, inviteId, userId] {
      std::lock_guard lock(mu_);
      answerAsServerLocked(callId, inviteId, userId);
    });
  }
  return invite.id;
}

// Looks everything up again after the delay. The invitation id has to match too, so a timer from a
// withdrawn invitation does not answer a newer one to the same friend.
void ChatService::answerAsServerLocked(const std::string& callId, const std::string& inviteId, const std::string& userId) {
  Call* call = calls_.find(callId);
  if (call == nullptr) return;
  auto it = std::find_if(call->invites.begin(), call->invites.end(),
                         [&](const CallInvite& i) { return i.id == inviteId && i.userId == userId; });
  if (it == call->invites.end()) return;
  call->invites.erase(it);
  // The counter makes each join's number distinct, so a late tick of an earlier call cannot find
  // the voice of a later one.
  const std::uint64_t connection = kServerPlayed | ++serverPlayedJoins_;
  call->participants[userId] = connection;
  VoiceParticipant& p = voice_.join(connection, userId, callId);
  // She talks over the direct transport only; without a key she would still be on air, silent.
  if (auto voice = DemoVoice::create(p.voiceId)) {
    p.direct = true;
    p.key.assign(voice->publicKey().begin(), voice->publicKey().end());
    demoVoices_.emplace(connection, std::move(*voice));
    // The first due time is read when the timer fires, not now, so the tone does not begin already
    // behind.
    scheduler_.after(kFrameInterval, [this, connection] { demoToneTick(connection, std::chrono::steady_clock::now()); });
  }
  logf("devserver: %s answered %s as %s", userId.c_str(), callId.c_str(), p.voiceId.c_str());
  // No client command caused this change, so an empty connection stands as the sender and the turn
  // serves to gather and deliver the updates.
  ChatConnection nobody;
  Turn turn{nobody, {}, nullptr};
  actedLocked(userId);
  callChangedLocked(turn, *call);
  voiceChangedLocked(turn, callId);
  finishTurnLocked(turn);
}

// Sends one frame of the demo friend's tone and schedules the next tick. Unlike the Locked methods
// it takes the lock itself, so it must not be called with mu_ held.
void ChatService::demoToneTick(std::uint64_t connection, std::chrono::steady_clock::time_point due) {
  std::lock_guard lock(mu_);
  auto voice = demoVoices_.find(connection);
  const VoiceParticipant* me = voice_.ofConnection(connection);
  // Leaving the air is what stops the tone: the next tick finds no participant, frees the voice
  // and schedules nothing more.
  if (voice == demoVoices_.end() || me == nullptr) {
    demoVoices_.erase(connection);
    return;
  }
  const Bytes frame = voice->second.nextFrame();
  // Someone talking is online however long the call lasts (a minute is well inside her stretch).
  if (voice->second.frames() % kFramesPerMinute == 0) actedLocked(me->userId);
  for (const VoiceParticipant* p : voice_.in(me->room)) {
    // Frames go to other real participants on the direct transport who are not deaf.
    if (p == me || !p->direct || p->deaf || playedByServer(p->connection)) continue;
    auto listener = connections_.find(p->connection);
    if (listener == connections_.end()) continue;
    // The same frame is sealed anew for each listener, since each has its own key; a failed seal
    // costs that listener this frame and leaves the others alone.
    auto packet = voice->second.sealFor(p->voiceId, p->key, frame);
    if (!packet) continue;
    sendToConnection(*listener->second, json::object{{"type", "voiceRelay"},
                                                     {"room", me->room},
                                                     {"from", me->voiceId},
                                                     {"to", p->voiceId},
                                                     {"data", base64Encode(*packet)}});
  }
  const auto now = std::chrono::steady_clock::now();
  // Counting from the planned time keeps the pace despite late timers: a tick due at 100 ms that
  // finishes at 107 plans 120 and waits 13. Finishing at 270 leaves it 150 behind, so it ticks
  // without waiting until it catches up. Finishing at 400 is 280 behind, over the limit, so the
  // plan restarts at 400.
  due += kFrameInterval;
  if (now - due > kLongestLag) due = now;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
  scheduler_.after(std::max(wait, std::chrono::milliseconds(0)), [this, connection, due] { demoToneTick(connection, due); });
}

// Takes the member out of the call, whether taking part or still ringing, and ends the call when
// over() says so. After it returns, pointers to the call may dangle and must be looked up again.
void ChatService::leaveCallLocked(Turn& turn, const std::string& userId, const std::string& callId) {
  Call* call = calls_.find(callId);
  if (call == nullptr) return;
  // Comes first, while the leaver is still listed; it also covers those who remain if the call
  // ends below.
  callChangedLocked(turn, *call);
  auto it = call->participants.find(userId);
  if (it != call->participants.end()) {
    const std::uint64_t connection = it->second;
    call->participants.erase(it);
    // The connection may have moved to another air meanwhile, so its voice is ended only if it is
    // still in this call.
    if (const VoiceParticipant* p = voice_.ofConnection(connection); p != nullptr && p->room == callId) {
      endVoiceLocked(turn, connection);
    }
  }
  std::erase_if(call->invites, [&](const CallInvite& i) { return i.userId == userId; });
  // When A calls B and B declines, A is alone with no invitations, so A's air ends too. If C were
  // still ringing, A would go on waiting.
  if (!call->over()) return;
  for (const auto& [id, connection] : call->participants) {
    if (const VoiceParticipant* p = voice_.ofConnection(connection); p != nullptr && p->room == callId) {
      endVoiceLocked(turn, connection);
    }
  }
  logf("devserver: %s ended", callId.c_str());
  calls_.end(callId);
}

void ChatService::pruneCallsLocked(Turn& turn) {
  // Collected first, because leaveCallLocked() can erase participants and whole calls from the map
  // being walked. A second entry for a call that has just ended returns early there.
  std::vector<std::pair<std::string, std::string>> gone;  // (member, call)
  for (const auto& [id, call] : calls_.all()) {
    for (const auto& [userId, connection] : call.participants) {
      // Server-played participants have no entry in connections_ and would otherwise be thrown out
      // on each pass.
      if (!playedByServer(connection) && !connections_.contains(connection)) gone.emplace_back(userId, id);
    }
  }
  for (const auto& [userId, callId] : gone) leaveCallLocked(turn, userId, callId);
  std::erase_if(calls_.roomInvites(), [&](const RoomInvite& i) {
    const Conversation* chat = conversationLocked(i.room);
    return chat == nullptr || !canSeeLocked(i.userId, *chat);
  });
}

// Starts a call with one to seven friends. The checks run before anything changes, so one
// unsuitable target refuses the whole command and nobody rings.
void ChatService::call(Turn& turn, const json::object& cmd) {
  const std::string& me = turn.from.userId;
  const ChatUser* caller = userLocked(me);
  auto targets = getStrings(cmd, "targets");
  if (caller == nullptr || !targets || targets->empty() || targets->size() > kMostCallTargets) {
    return replyError(turn, "call", "В звонке может быть от 1 до 7 друзей");
  }
  for (const auto& t : *targets) {
    if (t == me || !caller->friends.contains(t) || userLocked(t) == nullptr) {
      return replyError(turn, "call", "Позвонить можно только другу");
    }
  }
  if (calls_.ofMember(me) != nullptr) return replyError(turn, "call", "Сначала завершите текущий звонок");
  takeOverVoiceLocked(turn, getString(cmd, "replaceVoice"), "transferred", "Эфир перенесён на другое устройство");
  Call& call = calls_.start(me, turn.from.id);
  // A friend named twice gets one invitation, since invite() returns the existing one.
  for (const auto& t : *targets) inviteToCallLocked(turn, call, t);
  logf("devserver: %s calls in %s", me.c_str(), call.id.c_str());
  // Runs after the invitations are in, so that the invitees are among those updated.
  callChangedLocked(turn, call);
  reply(turn, json::object{{"type", "callInviteSent"}});
}

// Lets any participant, not just the caller, bring in a friend of their own. The check is by
// member, so it also passes from a device that does not hold the call. A friend who already rings
// keeps the old invitation, and the reply is the same.
void ChatService::inviteCall(Turn& turn, const json::object& cmd) {
  const std::string& me = turn.from.userId;
  Call* call = calls_.find(getString(cmd, "room"));
  const ChatUser* inviter = userLocked(me);
  const std::string to = getString(cmd, "to");
  if (call == nullptr || !call->participants.contains(me)) return replyError(turn, "inviteCall", "Звонок уже завершён");
  if (inviter == nullptr || !inviter->friends.contains(to) || userLocked(to) == nullptr) {
    return replyError(turn, "inviteCall", "Пригласить можно только друга");
  }
  if (call->participants.contains(to)) return replyError(turn, "inviteCall", "Друг уже в звонке");
  inviteToCallLocked(turn, *call, to);
  callChangedLocked(turn, *call);
  reply(turn, json::object{{"type", "callInviteSent"}});
}

void ChatService::answerCall(Turn& turn, const json::object& cmd, bool accept) {
  const std::string& me = turn.from.userId;
  const std::string type = accept ? "acceptCall" : "declineCall";
  Call* call = calls_.find(getString(cmd, "room"));
  const std::string inviteId = getString(cmd, "inviteId");
  // Without a call the iterator is a mere placeholder; the test below checks `call` first, so it
  // is never compared. An empty inviteId matches whichever invitation the member has in this call.
  auto invite = call == nullptr ? std::vector<CallInvite>::iterator{}
                                : std::find_if(call->invites.begin(), call->invites.end(), [&](const CallInvite& i) {
                                    return i.userId == me && (inviteId.empty() || i.id == inviteId);
                                  });
  if (call == nullptr || invite == call->invites.end()) return replyError(turn, type, "Звонок уже завершён");
  // Must precede both branches: they remove the invitation, and the member's other devices need
  // the update to stop ringing.
  callChangedLocked(turn, *call);
  // Declining reuses the leave path, which drops the invitation and ends the call if the caller is
  // now alone.
  if (!accept) return leaveCallLocked(turn, me, call->id);
  call->invites.erase(invite);
  // Copied because the steps below can end calls, which is also why the call is looked up again
  // before joining.
  const std::string callId = call->id;
  // One call at a time: taking this one leaves any other.
  if (Call* other = calls_.ofMember(me); other != nullptr && other->id != callId) leaveCallLocked(turn, me, other->id);
  takeOverVoiceLocked(turn, getString(cmd, "replaceVoice"), "transferred", "Эфир перенесён на другое устройство");
  if (Call* taken = calls_.find(callId)) {
    // The accepting device becomes the one connection that holds the call for this member.
    taken->participants[me] = turn.from.id;
    callChangedLocked(turn, *taken);
  }
}

// Goes by member, not by connection. Someone who is only ringing withdraws their invitation this
// way, and an unknown or finished call is ignored without an error.
void ChatService::hangup(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  Call* call = calls_.find(room);
  if (call == nullptr) return;
  leaveCallLocked(turn, turn.from.userId, room);
}

// Relays one signal between two participants of the same air and drops anything that does not fit
// without a reply. The sender has to give its own voice id as "from", so it cannot speak for
// another participant. An empty room means the sender's own.
void ChatService::signal(Turn& turn, const json::object& cmd) {
  const VoiceParticipant* me = voice_.ofConnection(turn.from.id);
  const std::string room = getString(cmd, "room");
  if (me == nullptr || getString(cmd, "from") != me->voiceId || (!room.empty() && room != me->room)) return;
  const VoiceParticipant* to = voice_.byVoiceId(getString(cmd, "to"));
  if (to == nullptr || to == me || to->room != me->room) return;
  auto data = cmd.find("data");
  auto it = connections_.find(to->connection);
  // Server-played participants have no connection, so signals to them end here.
  if (data == cmd.end() || it == connections_.end()) return;
  sendToConnection(*it->second, json::object{{"type", "signal"},
                                             {"room", me->room},
                                             {"from", me->voiceId},
                                             {"to", to->voiceId},
                                             {"data", data->value()}});
}

// Invites a member who can see the room, to its chat or onto its air. Direct conversations are
// refused. A repeated invitation keeps the first entry, with its id and inviter, yet is confirmed
// like a new one.
void ChatService::inviteToRoom(Turn& turn, const json::object& cmd, bool voice) {
  const std::string type = voice ? "inviteVoice" : "inviteRoom";
  const std::string room = getString(cmd, "room");
  const Conversation* chat = conversationLocked(room);
  if (chat == nullptr || chat->kind == Conversation::Kind::Direct || !canSeeLocked(turn.from.userId, *chat)) {
    return replyError(turn, type, "Комната недоступна");
  }
  const ChatUser* target = userByFriendIdLocked(getString(cmd, "friendId"));
  if (target == nullptr || !canSeeLocked(target->id, *chat)) {
    return replyError(turn, type, "Пригласить можно только участника канала");
  }
  if (target->id == turn.from.userId) return replyError(turn, type, "Нельзя пригласить себя");
  calls_.inviteToRoom(room, target->id, turn.from.userId, voice);
  // Others with this room open show the pending invitees, so the whole audience is updated and not
  // just the two people.
  for (const auto& member : audienceLocked(*chat)) stateUsers(turn, member);
  reply(turn, json::object{{"type", voice ? "voiceInviteSent" : "roomInviteSent"}});
}

void ChatService::answerRoomInvite(Turn& turn, const json::object& cmd, std::string_view type) {
  const std::string room = getString(cmd, "room");
  // Only "declineVoiceInvite" removes an invitation onto the air; the other types look for one to
  // the chat.
  const bool voice = type == "declineVoiceInvite";
  if (!calls_.dropRoomInvite(room, getString(cmd, "inviteId"), turn.from.userId, voice)) {
    return replyError(turn, type, "Приглашение уже недействительно");
  }
  if (const Conversation* chat = conversationLocked(room)) {
    for (const auto& member : audienceLocked(*chat)) stateUsers(turn, member);
  }
  // Done apart from the audience, as the room may be gone or the member may no longer belong to
  // it, and the answered invitation still has to disappear from their devices.
  stateUsers(turn, turn.from.userId);
  // Accepting opens the room here, as choosing it in the list would.
  if (type == "acceptRoomInvite") browse(turn, json::object{{"type", "browse"}, {"room", room}});
}

// Appends the demo friends on air in the room. They have no connection, so a list made from
// connections_ would lack them. The voice fields are set over the ordinary member record.
void ChatService::addServerPlayedMembersLocked(const ChatUser& viewer, const std::string& room, json::array& members) const {
  if (room.empty()) return;
  for (const VoiceParticipant* p : voice_.in(room)) {
    if (!playedByServer(p->connection)) continue;
    const ChatUser* u = userLocked(p->userId);
    if (u == nullptr) continue;
    json::object record = memberRecordLocked(viewer, *u);
    record["roomId"] = room;
    record["voice"] = p->voiceId;
    record["muted"] = p->muted;
    record["deaf"] = p->deaf;
    record["direct"] = p->direct;
    members.push_back(std::move(record));
  }
}

}  // namespace mervik::devserver
