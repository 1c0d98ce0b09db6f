// Channels and their rooms (create, invite, rename, avatars and icons, move, delete, leave,
// member removal) and what a connection has open: "browse" with its separate chat and roster,
// "join" and "leave" of the room the account is in, and the friends view ("showFriends").

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/json_util.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

// Carries out the commands that change channels and rooms or switch what a connection has open.
// Each handler reads its fields from the command, checks that the channel or chat is there for
// this user and, where needed, that the user holds the right, then changes the shared maps, calls
// touch for the changed records and adds the users affected to turn.stateUsers. A channel exists
// twice under one id, as a Channel and as the Conversation holding its own chat, and both must be
// created and dropped together. Who is notified depends on order: members about to go are
// collected before the list shrinks.
constexpr std::size_t kMaxChannelName = 64;
constexpr std::size_t kMaxRooms = 50;

// The complete set setRoomIcon accepts, compared exactly. "chat" is also what newRoomLocked gives
// a new room, so it has to stay in the list.
constexpr std::string_view kRoomIcons[] = {
    "chat",    "users",     "mic",      "headphones", "radio",   "music",  "gamepad", "video",
    "image",   "camera",    "megaphone", "calendar",  "coffee",  "book",   "document", "folder",
    "briefcase", "monitor", "code",     "lightbulb",  "palette", "globe",  "compass", "mountain",
    "trophy",  "star",      "heart",    "paw",        "rocket",  "moon"};

bool validChannelName(std::string_view name) {
  // Checks the trimmed text, which is also what gets stored: "  abc  " counts as 3 characters and
  // a name of blanks alone as 0, which is refused. The limit applies to the length utf8Length
  // reports, not to bytes. The replies that refuse a name spell out 64, so they change along with
  // the constant.
  const std::string t = trimmed(name);
  auto length = utf8Length(t);
  if (!length || *length == 0 || *length > kMaxChannelName) return false;
  // The bytes are read as unsigned: a Cyrillic letter begins with a byte such as 0xD0, which a
  // signed char would turn negative and the test below 0x20 would refuse.
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Expects a name already checked by validChannelName, and only trims it. The owner becomes the
// first member and the default role is set up before the channel is stored. The returned reference
// points into channels_.
Channel& ChatService::newChannelLocked(const std::string& owner, const std::string& name) {
  Channel channel;
  do {
    // Twelve random bytes become 24 hexadecimal digits after the prefix; a draw already in use is
    // repeated.
    channel.id = "ch-" + hexEncode(randomBytes(12));
  } while (channels_.contains(channel.id));
  channel.name = trimmed(name);
  channel.owner = owner;
  channel.members.push_back(owner);
  ensureDefaultRole(channel.rights);
  Conversation own;
  own.kind = Conversation::Kind::Channel;
  own.id = channel.id;
  // For the channel's own chat channelId equals id. Code that goes from a chat to its channel can
  // therefore treat rooms and the channel's chat alike.
  own.channelId = channel.id;
  conversations_[own.id] = std::move(own);
  touch("conversation", channel.id);
  touch("channel", channel.id);
  const std::string id = channel.id;
  return channels_[id] = std::move(channel);
}

// Appends the room at the end of the channel's order. The limit kMaxRooms is not checked here but
// in editChannel, before the call.
Conversation& ChatService::newRoomLocked(Channel& channel, const std::string& name) {
  Conversation room;
  do {
    room.id = "rm-" + hexEncode(randomBytes(12));
  } while (conversations_.contains(room.id));
  room.kind = Conversation::Kind::Room;
  room.channelId = channel.id;
  room.name = trimmed(name);
  room.icon = "chat";
  channel.rooms.push_back(room.id);
  touch("channel", channel.id);
  touch("conversation", room.id);
  const std::string id = room.id;
  return conversations_[id] = std::move(room);
}

// Removes the chat with its messages and closes it on every connection that has it open in one of
// the three fields. An unknown id does nothing. The room's entry in channel.rooms is left to the
// caller. The id is still read after the erase, so do not pass a reference to the id inside the
// conversation being dropped.
void ChatService::dropConversationLocked(const std::string& id) {
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return;
  for (const auto& messageId : it->second.messages) {
    messages_.erase(messageId);
    touch("message", messageId);
  }
  conversations_.erase(it);
  touch("conversation", id);
  for (auto& [cid, c] : connections_) {
    if (c->chatRoom == id) c->chatRoom.clear();
    if (c->rosterRoom == id) c->rosterRoom.clear();
    if (c->room == id) c->room.clear();
  }
}

void ChatService::channelChangedLocked(Turn& turn, const Channel& channel) {
  // Takes the members as they are at the moment of the call. Handlers that remove somebody call it
  // before the removal, those that add somebody after it.
  turn.stateUsers.insert(channel.members.begin(), channel.members.end());
}

void ChatService::browse(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  // A command without a room means nothing is to be open, which is the friends view.
  if (room.empty()) return showFriends(turn);
  // Calls are checked first because a call id is not looked up among the conversations. Only the
  // call the user is in right now matches.
  if (const Call* call = calls_.ofMember(turn.from.userId); call != nullptr && call->id == room) return browseCall(turn, *call);
  const Conversation* chat = conversationLocked(room);
  if (chat == nullptr || !canSeeLocked(turn.from.userId, *chat)) return replyError(turn, "browse", "Чат недоступен");
  // Who has which chat open shows in the other members' lists too.
  for (const std::string& previous : {turn.from.chatRoom, room}) {
    if (const Conversation* c = conversationLocked(previous)) {
      for (const auto& member : audienceLocked(*c)) turn.stateUsers.insert(member);
    }
  }
  turn.from.chatRoom = room;
  // For a room the roster is that of the whole channel: opening room "rm-1" of channel "ch-1" sets
  // chatRoom to "rm-1" and rosterRoom to "ch-1". turn.from.room is not touched, so browsing does
  // not leave the room the account is in.
  turn.from.rosterRoom = chat->kind == Conversation::Kind::Direct ? room : chat->channelId;
  turn.stateUsers.insert(turn.from.userId);
  turn.stateUsers.erase("service");
  finishTurnLocked(turn);
  history(turn, *chat, getString(cmd, "attachmentId"));
}

// The own current call opens like a chat: its roster is the call's air, and it has no messages.
void ChatService::browseCall(Turn& turn, const Call& call) {
  turn.from.chatRoom = call.id;
  turn.from.rosterRoom = call.id;
  turn.stateUsers.insert(turn.from.userId);
  finishTurnLocked(turn);
  // There is no conversation to hand to history(), so an empty reply of the same type is built by
  // hand.
  reply(turn, json::object{{"type", "history"}, {"room", call.id}, {"messages", json::array{}}, {"before", ""}, {"readThrough", ""}});
}

void ChatService::join(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const Conversation* chat = conversationLocked(room);
  if (chat == nullptr || !canSeeLocked(turn.from.userId, *chat)) return replyError(turn, "join", "Чат недоступен");
  for (const auto& member : audienceLocked(*chat)) turn.stateUsers.insert(member);
  turn.stateUsers.erase("service");
  // Unlike browse, join sets all three fields to the room itself, so the roster on show is the
  // room's and not the channel's.
  turn.from.room = room;
  turn.from.chatRoom = room;
  turn.from.rosterRoom = room;
  finishTurnLocked(turn);
  history(turn, *chat, {});
}

// The account leaves the room it is in. The chat and the roster on show stay: this server shows
// them apart from that room ("chatRoom"), so only "showFriends" returns to the friends view.
void ChatService::leave(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  // Leaving some room other than the current one changes nothing and gives no error; the user is
  // still added to stateUsers below.
  if (!room.empty() && room == turn.from.room) {
    // The audience is looked up before room is cleared. If the conversation has already been
    // dropped there is nobody else to collect, but the field is cleared all the same.
    if (const Conversation* c = conversationLocked(room)) {
      for (const auto& member : audienceLocked(*c)) turn.stateUsers.insert(member);
    }
    turn.stateUsers.erase("service");
    turn.from.room.clear();
  }
  turn.stateUsers.insert(turn.from.userId);
}

void ChatService::showFriends(Turn& turn) {
  // Needs the old chatRoom to find who saw this user there, so it comes before the clearing.
  if (const Conversation* c = conversationLocked(turn.from.chatRoom)) {
    for (const auto& member : audienceLocked(*c)) turn.stateUsers.insert(member);
  }
  turn.stateUsers.erase("service");
  turn.from.chatRoom.clear();
  turn.from.rosterRoom.clear();
  turn.stateUsers.insert(turn.from.userId);
}

void ChatService::createChannelCommand(Turn& turn, const json::object& cmd) {
  const std::string name = getString(cmd, "name");
  if (!validChannelName(name)) return replyError(turn, "create", "Название канала должно содержать от 1 до 64 символов");
  const ChatUser& me = users_.at(turn.from.userId);
  Channel& channel = newChannelLocked(me.id, name);
  for (const auto& target : getStrings(cmd, "targets").value_or(std::vector<std::string>{})) {
    // Targets who are not friends of the creator are passed over without an error, and so are
    // repeats: naming the same friend twice adds one member.
    if (me.friends.contains(target) &&
        std::find(channel.members.begin(), channel.members.end(), target) == channel.members.end()) {
      channel.members.push_back(target);
    }
  }
  // Called after the targets are added, so they are collected along with the creator.
  channelChangedLocked(turn, channel);
  if (getBool(cmd, "browse").value_or(false)) {
    turn.from.chatRoom = channel.id;
    turn.from.rosterRoom = channel.id;
    finishTurnLocked(turn);
    // The lookup cannot come back empty: newChannelLocked has just stored a conversation under the
    // channel's id.
    history(turn, *conversationLocked(channel.id), {});
  }
}

void ChatService::invite(Turn& turn, const json::object& cmd) {
  Channel* channel = channelLocked(getString(cmd, "room"));
  const ChatUser& me = users_.at(turn.from.userId);
  // A missing channel and one the user is not a member of give the same reply.
  if (channel == nullptr || std::find(channel->members.begin(), channel->members.end(), me.id) == channel->members.end()) {
    return replyError(turn, "invite", "Канал не найден");
  }
  if (!holdsLocked(*channel, me.id, "invite")) return replyError(turn, "invite", "Недостаточно прав");
  for (const auto& target : getStrings(cmd, "targets").value_or(std::vector<std::string>{})) {
    // The rules are those of channel creation: friends of the inviter only, each added once.
    // Targets passed over are not reported back.
    if (me.friends.contains(target) &&
        std::find(channel->members.begin(), channel->members.end(), target) == channel->members.end()) {
      channel->members.push_back(target);
    }
  }
  touch("channel", channel->id);
  channelChangedLocked(turn, *channel);
}

void ChatService::editChannel(Turn& turn, const json::object& cmd, std::string_view type) {
  const std::string room = getString(cmd, "room");
  // Two of the five commands address a room and three the channel. This decides which kind of chat
  // the id must name and whether room overrides count for the right.
  const bool roomCommand = type == "renameRoom" || type == "setRoomIcon";
  Conversation* chat = conversationLocked(room);
  Channel* channel = nullptr;
  // An id of the wrong kind leaves channel null and ends in the "not found" reply, so renameRoom
  // cannot be pointed at the channel's own chat, nor createRoom at a room.
  if (chat != nullptr && (roomCommand ? chat->kind == Conversation::Kind::Room : chat->kind == Conversation::Kind::Channel)) {
    channel = channelLocked(chat->channelId);
  }
  if (channel == nullptr || !canSeeLocked(turn.from.userId, *chat)) return replyError(turn, type, "Канал не найден");
  // The command type is itself the name of the permission asked for. Room commands pass the room
  // id so that its overrides apply; the others pass an empty id and are judged by the channel's
  // rights alone.
  if (!holdsLocked(*channel, turn.from.userId, type, roomCommand ? chat->id : std::string())) {
    return replyError(turn, type, "Недостаточно прав");
  }
  const std::string name = getString(cmd, "name");
  if (type == "renameChannel" || type == "renameRoom" || type == "createRoom") {
    if (!validChannelName(name)) return replyError(turn, type, "Название должно содержать от 1 до 64 символов");
  }
  if (type == "renameChannel") {
    channel->name = trimmed(name);
  } else if (type == "renameRoom") {
    chat->name = trimmed(name);
    touch("conversation", chat->id);
  } else if (type == "createRoom") {
    // Refuses at 50 existing rooms, so the fiftieth can still be created.
    if (channel->rooms.size() >= kMaxRooms) return replyError(turn, type, "В канале уже слишком много комнат");
    newRoomLocked(*channel, name);
  } else if (type == "setChannelAvatar") {
    auto stored = storeAvatarLocked(getString(cmd, "text"));
    // A failed store returns here, before the old avatar is dropped, so the channel keeps the
    // picture it had.
    if (!stored) return replyError(turn, type, stored.error().text());
    if (!channel->avatarKey.empty()) {
      avatars_.erase(channel->avatarKey);
      touch("avatar", channel->avatarKey);
    }
    // The final else below takes any type not named above it, so a new command needs its own
    // branch before that one.
    channel->avatarKey = *stored;
  } else {
    const std::string icon = getString(cmd, "icon");
    if (std::find(std::begin(kRoomIcons), std::end(kRoomIcons), icon) == std::end(kRoomIcons)) {
      return replyError(turn, type, "Неизвестный значок комнаты");
    }
    chat->icon = icon;
    touch("conversation", chat->id);
  }
  touch("channel", channel->id);
  reply(turn, json::object{{"type", "channelEdited"}, {"room", room}, {"command", type}});
  channelChangedLocked(turn, *channel);
}

void ChatService::deleteChannel(Turn& turn, const json::object& cmd) {
  Channel* channel = channelLocked(getString(cmd, "room"));
  if (channel == nullptr || std::find(channel->members.begin(), channel->members.end(), turn.from.userId) == channel->members.end()) {
    return replyError(turn, "deleteChannel", "Канал не найден");
  }
  // Decided by ownership, not by a permission: no role or individual right can grant it.
  if (channel->owner != turn.from.userId) return replyError(turn, "deleteChannel", "Удалить канал может только владелец");
  // The members and the id are taken while the channel still exists; after the erase below the
  // pointer is dead.
  channelChangedLocked(turn, *channel);
  const std::string id = channel->id;
  // Rooms go first, then the channel's own chat under the channel's id. The loop can walk
  // channel->rooms directly because dropConversationLocked does not alter that list.
  for (const auto& roomId : channel->rooms) dropConversationLocked(roomId);
  dropConversationLocked(id);
  if (!channel->avatarKey.empty()) {
    avatars_.erase(channel->avatarKey);
    touch("avatar", channel->avatarKey);
  }
  channels_.erase(id);
  touch("channel", id);
}

void ChatService::leaveChannel(Turn& turn, const json::object& cmd) {
  Channel* channel = channelLocked(getString(cmd, "room"));
  const std::string& me = turn.from.userId;
  if (channel == nullptr || std::find(channel->members.begin(), channel->members.end(), me) == channel->members.end()) {
    return replyError(turn, "leaveChannel", "Канал не найден");
  }
  // The owner has to stay a member, as deletion requires both membership and ownership.
  if (channel->owner == me) return replyError(turn, "leaveChannel", "Владелец не может покинуть канал: его можно удалить");
  // Collected before the erase, so the user who leaves is among those whose state is updated.
  channelChangedLocked(turn, *channel);
  std::erase(channel->members, me);
  forgetMember(channel->rights, me);
  touch("channel", channel->id);
  for (auto& [cid, c] : connections_) {
    if (c->userId != me) continue;
    // Applies to all connections of this user, not just the one that sent the command. It closes
    // the rooms and the channel's own chat, whose channelId is the channel itself; direct chats
    // stay open. The conversations live on for the other members, so dropConversationLocked would
    // be wrong here.
    for (std::string* open : {&c->chatRoom, &c->rosterRoom, &c->room}) {
      const Conversation* chat = conversationLocked(*open);
      if (chat != nullptr && chat->kind != Conversation::Kind::Direct && chat->channelId == channel->id) open->clear();
    }
  }
}

void ChatService::deleteRoom(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  Conversation* chat = conversationLocked(room);
  // The channel's own chat is not of kind Room and is answered as not found, so it can only go
  // together with the channel.
  Channel* channel = chat != nullptr && chat->kind == Conversation::Kind::Room ? channelLocked(chat->channelId) : nullptr;
  if (channel == nullptr || !canSeeLocked(turn.from.userId, *chat)) return replyError(turn, "deleteRoom", "Комната не найдена");
  // The room id is passed along, so an override in this very room can grant or deny the deletion.
  if (!holdsLocked(*channel, turn.from.userId, "deleteRoom", room)) return replyError(turn, "deleteRoom", "Недостаточно прав");
  // The id leaves the channel's list here because dropConversationLocked does not do it; otherwise
  // the channel would go on listing a room that is gone.
  std::erase(channel->rooms, room);
  touch("channel", channel->id);
  dropConversationLocked(room);
  channelChangedLocked(turn, *channel);
}

void ChatService::moveRoom(Turn& turn, const json::object& cmd) {
  Channel* channel = channelLocked(getString(cmd, "room"));
  if (channel == nullptr || std::find(channel->members.begin(), channel->members.end(), turn.from.userId) == channel->members.end()) {
    return replyError(turn, "moveRoom", "Канал не найден");
  }
  if (!holdsLocked(*channel, turn.from.userId, "moveRoom")) return replyError(turn, "moveRoom", "Недостаточно прав");
  const std::string roomId = getString(cmd, "roomId");
  const std::string target = getString(cmd, "targetRoomId");
  auto& rooms = channel->rooms;
  // A room cannot be moved relative to itself: once erased it could not be found as the target,
  // and stepping past the end would be undefined.
  if (roomId == target || std::find(rooms.begin(), rooms.end(), roomId) == rooms.end() ||
      std::find(rooms.begin(), rooms.end(), target) == rooms.end()) {
    return replyError(turn, "moveRoom", "Комната не найдена");
  }
  std::erase(rooms, roomId);
  // Searched after the erase, which shifts positions and invalidates iterators. With rooms A, B,
  // C, moving A to C leaves B, C and then gives B, A, C, or B, C, A with "after" set, where the
  // insert happens at the end.
  auto at = std::find(rooms.begin(), rooms.end(), target);
  if (getBool(cmd, "after").value_or(false)) ++at;
  rooms.insert(at, roomId);
  touch("channel", channel->id);
  channelChangedLocked(turn, *channel);
}

void ChatService::removeMember(Turn& turn, const json::object& cmd) {
  Channel* channel = channelLocked(getString(cmd, "room"));
  if (channel == nullptr || std::find(channel->members.begin(), channel->members.end(), turn.from.userId) == channel->members.end()) {
    return replyError(turn, "removeChannelMember", "Канал не найден");
  }
  if (!holdsLocked(*channel, turn.from.userId, "removeChannelMember")) return replyError(turn, "removeChannelMember", "Недостаточно прав");
  const ChatUser* target = userByFriendIdLocked(getString(cmd, "friendId"));
  // The owner is reported as not found, so a member holding this right still cannot remove them.
  if (target == nullptr || target->id == channel->owner ||
      std::find(channel->members.begin(), channel->members.end(), target->id) == channel->members.end()) {
    return replyError(turn, "removeChannelMember", "Участник не найден");
  }
  // Collected before the erase, so the removed user's state is updated too.
  channelChangedLocked(turn, *channel);
  const std::string targetId = target->id;
  std::erase(channel->members, targetId);
  forgetMember(channel->rights, targetId);
  touch("channel", channel->id);
  // Closes the channel's chats on every connection of the removed user, as in leaveChannel; keep
  // the two loops in step.
  for (auto& [cid, c] : connections_) {
    if (c->userId != targetId) continue;
    for (std::string* open : {&c->chatRoom, &c->rosterRoom, &c->room}) {
      const Conversation* chat = conversationLocked(*open);
      if (chat != nullptr && chat->kind != Conversation::Kind::Direct && chat->channelId == channel->id) open->clear();
    }
  }
}

}  // namespace mervik::devserver
