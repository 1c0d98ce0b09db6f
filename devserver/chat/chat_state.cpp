// "state" snapshots and the records inside them and inside events, as each viewer sees them,
// and the access rules they follow.

#include <algorithm>

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/chat/link_preview.hpp"
#include "util/time_format.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

// Features this server speaks; the client sends their commands only when announced.
constexpr std::string_view kCapabilities[] = {
    "messageReactions", "polls",           "ownMessageDeletion", "directActivity",   "messageReceipts",
    "messageReplies",   "messageForwarding", "messageEditing",   "attachmentModes",  "voiceAttachments",
    "friendIdRotation", "friendProfiles",  "friendAliases",      "declineAllFriendRequests",
    "uploadedStickers", "stickerPacks",     "stickerMessageActions", "voiceReplies",
};


// Takes milliseconds since the Unix epoch, the unit in which lastSeen and message times are stored
// here. A value in seconds would compile but come out near January 1970.
std::string timeText(std::int64_t unixMillis) {
  return formatRfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMillis)));
}

// Keeps the order of the range and gives an empty array, not null, for an empty one. The elements
// must be something a JSON value can be built from.
template <typename Range>
json::array stringArray(const Range& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

// --- lookups and access rules

ChatUser* ChatService::userLocked(const std::string& id) {
  // Uses find rather than operator[], so a miss gives null and leaves the map unchanged. The
  // pointer refers into users_, so it must not outlive the entry. The other lookups below follow
  // the same pattern.
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}
const ChatUser* ChatService::userLocked(const std::string& id) const {
  auto it = users_.find(id);
  return it == users_.end() ? nullptr : &it->second;
}
ChatUser* ChatService::userByAccountLocked(const std::string& accountId) {
  auto it = userByAccount_.find(accountId);
  // The index holds only a user id, so this is a second lookup. An index entry whose user is gone
  // also gives null.
  return it == userByAccount_.end() ? nullptr : userLocked(it->second);
}
const ChatUser* ChatService::userByAccountLocked(const std::string& accountId) const {
  auto it = userByAccount_.find(accountId);
  return it == userByAccount_.end() ? nullptr : userLocked(it->second);
}
ChatUser* ChatService::userByFriendIdLocked(const std::string& friendId) {
  auto it = userByFriendId_.find(friendId);
  return it == userByFriendId_.end() ? nullptr : userLocked(it->second);
}
Conversation* ChatService::conversationLocked(const std::string& id) {
  auto it = conversations_.find(id);
  return it == conversations_.end() ? nullptr : &it->second;
}
const Conversation* ChatService::conversationLocked(const std::string& id) const {
  auto it = conversations_.find(id);
  return it == conversations_.end() ? nullptr : &it->second;
}
Channel* ChatService::channelLocked(const std::string& id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}
const Channel* ChatService::channelLocked(const std::string& id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}
ChatMessage* ChatService::messageLocked(const std::string& id) {
  auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : &it->second;
}
const ChatMessage* ChatService::messageLocked(const std::string& id) const {
  auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : &it->second;
}

// A direct chat carries its own member list, while a room borrows the list of its channel. If the
// channel is missing the audience is empty, so canSeeLocked then refuses everyone.
std::vector<std::string> ChatService::audienceLocked(const Conversation& chat) const {
  if (chat.kind == Conversation::Kind::Direct) return chat.members;
  const Channel* channel = channelLocked(chat.channelId);
  return channel ? channel->members : std::vector<std::string>{};
}

bool ChatService::canSeeLocked(const std::string& userId, const Conversation& chat) const {
  const auto audience = audienceLocked(chat);
  return std::find(audience.begin(), audience.end(), userId) != audience.end();
}

// Returns the text to show when writing is refused and an empty string when it is allowed.
// directRecordLocked turns that emptiness into canWrite, so a new refusal must never return an
// empty text.
std::string ChatService::writeRefusalLocked(const std::string& userId, const Conversation& chat) const {
  // This check comes first because the code below relies on it: once it has passed, userId is
  // known to be one of the members of a direct chat, so the other slot is the partner.
  if (!canSeeLocked(userId, chat)) return "Чат недоступен";
  // In a channel room, being in the audience is enough for this function. The friendship rule
  // below is for direct chats only.
  if (chat.kind != Conversation::Kind::Direct) return {};
  if (chat.service) return "Ответы на сообщения Mervik отключены";
  // Expects a direct chat to have two entries in members; a shorter list would be read out of
  // bounds.
  const std::string& other = chat.members[0] == userId ? chat.members[1] : chat.members[0];
  const ChatUser* me = userLocked(userId);
  // Looks only in the sender's own friends map, not in the partner's.
  if (me == nullptr || !me->friends.contains(other)) return "Отправлять личные сообщения могут только друзья";
  return {};
}

// Hiding is kept per user in the message itself, so a message hidden for one viewer still exists
// and stays visible to the others.
bool ChatService::visibleLocked(const std::string& userId, const ChatMessage& m) const {
  return !m.hiddenFor.contains(userId);
}

// Walks from the newest message back and stops at the first one already read, so the cost follows
// the unread tail and not the whole history. With readSeq 7 and messages 6 to 10, of which the
// user wrote 9, it counts 10 and 8, skips 9, stops at 7 and returns 2.
std::int64_t ChatService::unreadLocked(const std::string& userId, const Conversation& chat) const {
  auto it = chat.readSeq.find(userId);
  // A user with no read mark starts from 0, so messages with a positive seq count as unread.
  const std::int64_t readSeq = it == chat.readSeq.end() ? 0 : it->second;
  std::int64_t count = 0;
  for (auto m = chat.messages.rbegin(); m != chat.messages.rend(); ++m) {
    const ChatMessage* message = messageLocked(*m);
    // An id whose message no longer exists is stepped over and does not end the walk.
    if (message == nullptr) continue;
    // Stopping here is right only while chat.messages is in ascending seq order. An older message
    // appended at the end would hide the unread ones before it.
    if (message->seq <= readSeq) break;
    if (message->author != userId && visibleLocked(userId, *message)) ++count;
  }
  return count;
}

// Rooms have no owner of their own here: the owner of the channel owns them, and a direct chat has
// none.
bool ChatService::ownsChannelLocked(const std::string& userId, const Conversation& chat) const {
  if (chat.kind == Conversation::Kind::Direct) return false;
  const Channel* channel = channelLocked(chat.channelId);
  return channel != nullptr && channel->owner == userId;
}

// --- records

std::string ChatService::displayNameLocked(const ChatUser& viewer, const ChatUser& other) const {
  auto it = viewer.friends.find(other.id);
  // The friends map goes from user id to the alias the viewer chose. An empty alias means a friend
  // without one, so the person's own name is used.
  if (it != viewer.friends.end() && !it->second.empty()) return it->second;
  return other.name;
}

json::object ChatService::platformsLocked(const std::string& userId) const {
  bool desktop = false;
  bool mobile = false;
  // One user may have several connections, so the loop does not stop at the first match and both
  // flags can end up true. A platform other than "mobile" counts as desktop, and a user with no
  // connection gets false for both.
  for (const auto& [id, c] : connections_) {
    if (c->userId != userId) continue;
    (c->platform == "mobile" ? mobile : desktop) = true;
  }
  return json::object{{"mobile", mobile}, {"desktop", desktop}};
}

json::object ChatService::friendRecordLocked(const ChatUser& viewer, const ChatUser& other) const {
  json::object r;
  r["id"] = other.id;
  r["friendId"] = other.friendId;
  r["name"] = displayNameLocked(viewer, other);
  // Always the person's own name, while "name" above may be the viewer's alias, so the client can
  // show both.
  r["nickname"] = other.name;
  const bool online = onlineLocked(other.id);
  r["online"] = online;
  r["away"] = awayLocked(other.id);
  // The key is left out, not sent as null, both when the person hides the time and when none has
  // been recorded (0).
  if (!other.hideLastSeen && other.lastSeen > 0) r["lastSeenAt"] = timeText(other.lastSeen);
  if (!other.hidePlatform) r["platforms"] = platformsLocked(other.id);
  // Where the friend is, when it is a channel the viewer is in too.
  for (const auto& [id, c] : connections_) {
    if (c->userId != other.id || c->chatRoom.empty()) continue;
    const Conversation* chat = conversationLocked(c->chatRoom);
    // A direct chat is never reported as a location, and a channel room only if the viewer is in
    // its audience. Without the second test a friend's record would reveal channels the viewer
    // does not belong to.
    if (chat == nullptr || chat->kind == Conversation::Kind::Direct || !canSeeLocked(viewer.id, *chat)) continue;
    r["location"] = json::object{{"channelId", chat->channelId}, {"roomId", chat->id}};
    // The first connection that passes decides the location, so a friend with two rooms open is
    // shown in just one of them.
    break;
  }
  r["canCallOffline"] = false;
  r["canInviteToCall"] = canInviteToCallLocked(viewer, other);
  addSteamGameLocked(r, viewer, other);
  return r;
}

// Unlike friendRecordLocked, this reports "offline", the opposite sense of "online", and leaves
// out last-seen time and location. stateLocked adds room, voice and badge fields on top where they
// apply.
json::object ChatService::memberRecordLocked(const ChatUser& viewer, const ChatUser& other) const {
  json::object r;
  r["id"] = other.id;
  r["friendId"] = other.friendId;
  r["name"] = displayNameLocked(viewer, other);
  r["offline"] = !onlineLocked(other.id);
  r["away"] = awayLocked(other.id);
  if (!other.hidePlatform) r["platforms"] = platformsLocked(other.id);
  if (!other.avatarKey.empty()) r["avatar"] = other.avatarKey;
  r["mixId"] = other.id;
  addSteamGameLocked(r, viewer, other);
  return r;
}

// The same chat gives a different record to each side: name, canWrite, closed and unread depend on
// the viewer. It needs two members, like writeRefusalLocked.
json::object ChatService::directRecordLocked(const ChatUser& viewer, const Conversation& chat) const {
  const std::string& otherId = chat.members[0] == viewer.id ? chat.members[1] : chat.members[0];
  const ChatUser* other = userLocked(otherId);
  json::object r;
  r["id"] = chat.id;
  // If the partner's account cannot be found, the chat is still listed, with an empty name and
  // friend id.
  r["name"] = other ? displayNameLocked(viewer, *other) : std::string();
  r["friendId"] = other ? other->friendId : std::string();
  r["canWrite"] = writeRefusalLocked(viewer.id, chat).empty();
  r["closed"] = chat.closedFor.contains(viewer.id);
  r["saved"] = false;
  // This is the sequence number of the last message, not its text, so it can be compared with read
  // marks.
  r["lastMessage"] = chat.lastSeq;
  r["unread"] = unreadLocked(viewer.id, chat);
  r["service"] = chat.service;
  return r;
}

json::object ChatService::channelRecordLocked(const ChatUser& viewer, const Channel& channel) const {
  // Turns user ids into short records with names as the given viewer sees them. Ids without a user
  // are dropped, so the array can be shorter than the list passed in.
  auto presence = [this](const ChatUser& v, const std::vector<std::string>& who) {
    json::array online;
    for (const auto& id : who) {
      const ChatUser* u = userLocked(id);
      if (u == nullptr) continue;
      json::object p{{"name", displayNameLocked(v, *u)}, {"friendId", u->friendId}, {"away", awayLocked(id)}};
      if (!u->hidePlatform) p["platforms"] = platformsLocked(id);
      online.push_back(std::move(p));
    }
    return online;
  };
  // Collects the distinct users who have this chat open. Someone connected from a phone and a
  // computer appears once, which keeps the counts below in people rather than connections.
  auto openIn = [this](const std::string& chatId) {
    std::vector<std::string> ids;
    for (const auto& [cid, c] : connections_) {
      if (c->chatRoom == chatId && std::find(ids.begin(), ids.end(), c->userId) == ids.end()) ids.push_back(c->userId);
    }
    return ids;
  };
  auto friendIds = [this](const std::vector<std::string>& ids) {
    json::array a;
    for (const auto& id : ids) {
      if (const ChatUser* u = userLocked(id)) a.emplace_back(u->friendId);
    }
    return a;
  };

  json::object r;
  r["id"] = channel.id;
  r["name"] = channel.name;
  r["owner"] = channel.owner == viewer.id;
  if (const ChatUser* owner = userLocked(channel.owner)) r["ownerFriendId"] = owner->friendId;
  if (!channel.avatarKey.empty()) r["avatar"] = channel.avatarKey;
  json::array rooms;
  for (const auto& roomId : channel.rooms) {
    const Conversation* room = conversationLocked(roomId);
    // A room id without a conversation is skipped, so the rest of the channel is still sent.
    if (room == nullptr) continue;
    const auto present = openIn(roomId);
    json::object rr;
    rr["id"] = room->id;
    rr["name"] = room->name;
    rr["icon"] = room->icon.empty() ? std::string("chat") : room->icon;
    rr["count"] = present.size();
    rr["onlineMembers"] = presence(viewer, present);
    rr["voiceMembers"] = voiceMembersLocked(viewer, room->id);
    rr["chatMemberIds"] = friendIds(present);
    rr["unread"] = unreadLocked(viewer.id, *room);
    // Entry is decided per room by the viewer's rights, whereas the channel itself is always
    // reported as enterable further down.
    rr["canEnter"] = holdsLocked(channel, viewer.id, "enterRoom", room->id);
    rooms.push_back(std::move(rr));
  }
  r["rooms"] = std::move(rooms);
  std::vector<std::string> online;
  for (const auto& id : channel.members) {
    if (onlineLocked(id)) online.push_back(id);
  }
  // Counts members who are online anywhere, while the count of a room covers only people who have
  // that room open.
  r["count"] = online.size();
  r["onlineMembers"] = presence(viewer, online);
  r["voiceMembers"] = voiceMembersLocked(viewer, channel.id);
  // The channel's id also serves as the id of its own conversation, so this lists people with that
  // chat open and not those in its rooms. The unread count below uses the same id.
  r["chatMemberIds"] = friendIds(openIn(channel.id));
  if (const Conversation* own = conversationLocked(channel.id)) r["unread"] = unreadLocked(viewer.id, *own);
  r["canEnter"] = true;
  addRoleFieldsLocked(r, viewer, channel);
  r["access"] = stringArray(channel.members);
  return r;
}

// Gives the best state reached by anyone other than the author: one reader is enough for "read",
// even in a large channel.
std::string ChatService::receiptLocked(const ChatMessage& m) const {
  const Conversation* chat = conversationLocked(m.room);
  if (chat == nullptr) return "sent";
  for (const auto& member : audienceLocked(*chat)) {
    if (member == m.author) continue;
    auto it = chat->readSeq.find(member);
    const ChatUser* reader = userLocked(member);
    // A read mark covers everything up to its seq, so a reader at 12 has read messages 10, 11 and
    // 12. Readers with keepMessagesUnread set are passed over, and their reading shows at most as
    // "delivered".
    if (it != chat->readSeq.end() && it->second >= m.seq && reader != nullptr && !reader->keepMessagesUnread) {
      return "read";
    }
  }
  return m.deliveredTo.empty() ? "sent" : "delivered";
}

// Takes no viewer, so the name is the author's own and never an alias. An attachment wins over a
// poll, and a poll over plain text.
json::object ChatService::quoteLocked(const ChatMessage& m) const {
  json::object q;
  const ChatUser* author = userLocked(m.author);
  q["name"] = author ? author->name : std::string();
  if (m.attachment) {
    q["kind"] = m.attachment->kind;
    // Only a document shows its file name; other kinds send an empty text and leave the client to
    // word them from "kind".
    q["text"] = m.attachment->kind == "document" ? m.attachment->name : std::string();
  } else if (m.poll) {
    q["kind"] = "poll";
    q["text"] = m.poll->question;
  } else {
    q["kind"] = "text";
    std::string text = m.text;
    if (text.size() > 300) {
      // The limit is in bytes, and a cut must not split a UTF-8 character. Bytes of the form
      // 10xxxxxx continue a character, so the cut moves back to a lead byte. If a two-byte letter
      // occupies bytes 299 and 300, byte 300 is a continuation, cut becomes 299 and the whole
      // letter is dropped.
      std::size_t cut = 300;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text = text.substr(0, cut) + "…";
    }
    q["text"] = text;
  }
  return q;
}

// The map is keyed by user, so a person has one reaction per message. Three users with heart,
// heart and thumb give counts of 2 and 1.
json::object ChatService::reactionsLocked(const ChatUser& viewer, const ChatMessage& m) const {
  json::object counts;
  for (const auto& [who, emoji] : m.reactions) {
    auto it = counts.find(emoji);
    if (it == counts.end()) {
      // An int is stored as a signed 64-bit number in Boost.JSON, which is what as_int64 above
      // relies on; an unsigned value here would make it throw.
      counts[emoji] = 1;
    } else {
      it->value() = it->value().as_int64() + 1;
    }
  }
  auto mine = m.reactions.find(viewer.id);
  // "mine" is an empty string when the viewer has not reacted. "unseen" can be true only for the
  // author of the message.
  return json::object{{"counts", std::move(counts)},
                      {"mine", mine == m.reactions.end() ? std::string() : mine->second},
                      {"unseen", m.author == viewer.id && m.reactionsUnseen}};
}

// m.poll must be set, which messageRecordLocked checks before calling.
json::object ChatService::pollLocked(const ChatUser& viewer, const ChatMessage& m) const {
  const Poll& poll = *m.poll;
  json::array options;
  for (std::size_t i = 0; i < poll.options.size(); ++i) {
    json::array voters;
    std::int64_t count = 0;
    for (const auto& [who, choice] : poll.votes) {
      if (choice != static_cast<int>(i)) continue;
      ++count;
      // The vote is counted before this check, so an anonymous poll shows its totals but sends an
      // empty voter list. A voter whose account is missing is likewise counted but not named.
      if (poll.anonymous) continue;
      if (const ChatUser* u = userLocked(who)) voters.push_back(json::object{{"name", u->name}, {"friendId", u->friendId}});
    }
    options.push_back(json::object{{"text", poll.options[i]}, {"count", count}, {"voters", std::move(voters)}});
  }
  json::object r{{"question", poll.question}, {"options", std::move(options)}, {"anonymous", poll.anonymous}};
  // Left out when the viewer has not voted, because 0 is a real choice: the first option.
  if (auto it = poll.votes.find(viewer.id); it != poll.votes.end()) r["myChoice"] = it->second;
  return r;
}

json::object ChatService::messageRecordLocked(const ChatUser& viewer, const ChatMessage& m) const {
  const ChatUser* author = userLocked(m.author);
  json::object r;
  r["id"] = m.id;
  r["author"] = m.author;
  r["name"] = author ? displayNameLocked(viewer, *author) : std::string();
  r["friendId"] = author ? author->friendId : std::string();
  r["time"] = timeText(m.time);
  r["text"] = m.text;
  const bool mine = m.author == viewer.id;
  r["mine"] = mine;
  r["revision"] = m.revision;
  // Only the author gets the delivery state and the client's own tag, the latter so that the
  // sending client can match the record to what it sent.
  if (mine) {
    r["receipt"] = receiptLocked(m);
    if (!m.clientTag.empty()) r["clientTag"] = m.clientTag;
  }
  if (!m.replyTo.empty()) {
    r["replyTo"] = m.replyTo;
    // The reply id is sent in any case, but the quote only if the source still exists and the
    // viewer has not hidden it. Otherwise a reply would bring back text the viewer had removed.
    if (const ChatMessage* source = messageLocked(m.replyTo); source != nullptr && visibleLocked(viewer.id, *source)) {
      r["quote"] = quoteLocked(*source);
    }
  }
  if (m.forwardedFrom) r["forwardedFrom"] = json::object{{"name", *m.forwardedFrom}};
  if (m.sticker) {
    r["sticker"] = true;
    if (!m.stickerId.empty()) r["stickerId"] = m.stickerId;
  }
  if (m.attachment) {
    json::object f;
    if (!m.attachment->sha256.empty()) f["sha256"] = m.attachment->sha256;
    f["kind"] = m.attachment->kind;
    f["id"] = m.attachment->id;
    f["name"] = m.attachment->name;
    f["size"] = m.attachment->size;
    r["attachment"] = std::move(f);
  }
  if (m.poll) r["poll"] = pollLocked(viewer, m);
  if (m.preview) r["preview"] = previewJson(*m.preview);
  r["reactions"] = reactionsLocked(viewer, m);
  return r;
}

json::object ChatService::stateLocked(const ChatConnection& c) const {
  // Throws std::out_of_range if the connection's user is not in users_, so a connection must be
  // bound to an existing user before its state is built.
  const ChatUser& me = users_.at(c.userId);
  json::object s;
  s["type"] = "state";
  for (auto flag : kCapabilities) s[flag] = true;
  s["voiceProtocol"] = 1;
  s["subject"] = me.accountId;
  s["self"] = me.id;
  s["name"] = me.name;
  s["friendId"] = me.friendId;
  s["about"] = me.about;
  s["away"] = awayLocked(me.id);
  if (me.lastSeen > 0) s["lastSeenAt"] = timeText(me.lastSeen);
  s["platforms"] = platformsLocked(me.id);
  addSteamGameLocked(s, me, me);
  s["steamAudience"] = me.steamAudience;
  s["room"] = c.room;
  // A call opened as the chat is shown only while the account is still in it.
  const bool endedCall = conversationLocked(c.chatRoom) == nullptr && calls_.find(c.chatRoom) == nullptr;
  s["chatRoom"] = endedCall ? std::string() : c.chatRoom;
  // The roster is cleared only when it pointed at the same ended call; a roster showing another
  // chat is kept.
  s["rosterRoom"] = endedCall && c.rosterRoom == c.chatRoom ? std::string() : c.rosterRoom;

  // Gathers the ids of people this snapshot mentions, so their avatars can be sent once at the
  // end. It is filled by the loops over friends, requests, direct chats and channels, so a new
  // section that shows people should add to it too.
  std::set<std::string> visible{me.id};
  json::array friends;
  for (const auto& [id, alias] : me.friends) {
    if (const ChatUser* f = userLocked(id)) {
      friends.push_back(friendRecordLocked(me, *f));
      visible.insert(id);
    }
  }
  std::vector<std::pair<std::int64_t, std::string>> requestOrder;
  for (const auto& [from, time] : me.requestsIn) requestOrder.emplace_back(time, from);
  // Sorting through reverse iterators puts the newest request first: times 10, 30, 20 become 30,
  // 20, 10. Equal times are ordered by user id, which keeps the result stable between snapshots.
  std::sort(requestOrder.rbegin(), requestOrder.rend());
  json::array requests;
  for (const auto& [time, from] : requestOrder) {
    if (const ChatUser* u = userLocked(from)) {
      requests.push_back(json::object{{"id", u->id}, {"friendId", u->friendId}, {"name", u->name}});
      visible.insert(from);
    }
  }
  json::array outgoing;
  for (const auto& [id, u] : users_) {
    // A request is looked up on the recipient's side, so finding the ones this account sent means
    // scanning every user.
    if (u.requestsIn.contains(me.id)) outgoing.emplace_back(u.friendId);
  }

  json::array directChats;
  for (const auto& [id, chat] : conversations_) {
    if (chat.kind != Conversation::Kind::Direct) continue;
    if (std::find(chat.members.begin(), chat.members.end(), me.id) == chat.members.end()) continue;
    // Chats the viewer has closed are sent as well, marked by "closed" in the record.
    directChats.push_back(directRecordLocked(me, chat));
    for (const auto& m : chat.members) visible.insert(m);
  }

  json::array rooms;
  for (const auto& [id, channel] : channels_) {
    if (std::find(channel.members.begin(), channel.members.end(), me.id) == channel.members.end()) continue;
    rooms.push_back(channelRecordLocked(me, channel));
    for (const auto& m : channel.members) visible.insert(m);
  }

  // People of the room the account is in, of the roster shown, and of its channel.
  auto peopleOpenIn = [this, &me](auto matches) {
    json::array list;
    std::set<std::string> seen;
    for (const auto& [cid, other] : connections_) {
      // The order of the two tests matters. A connection that does not match must not enter seen,
      // or it would block a matching connection of the same user later in the loop.
      if (!matches(*other) || !seen.insert(other->userId).second) continue;
      if (const ChatUser* u = userLocked(other->userId)) {
        json::object record = memberRecordLocked(me, *u);
        record["roomId"] = other->chatRoom;
        addVoiceFieldsLocked(record, *other);
        list.push_back(std::move(record));
      }
    }
    return list;
  };
  json::array members;
  // The guard is needed because connections in no room have an empty room too, and would otherwise
  // be listed as being together.
  if (!c.room.empty()) members = peopleOpenIn([&c](const ChatConnection& o) { return o.room == c.room; });
  addServerPlayedMembersLocked(me, c.room, members);
  json::array chatMembers;
  json::array channelMembers;
  if (const Conversation* roster = conversationLocked(c.rosterRoom)) {
    if (roster->kind == Conversation::Kind::Direct) {
      // For a direct chat both people are listed whether or not they are connected, without the
      // room and voice fields that peopleOpenIn adds.
      for (const auto& id : roster->members) {
        if (const ChatUser* u = userLocked(id)) chatMembers.push_back(memberRecordLocked(me, *u));
      }
    } else if (const Channel* channel = channelLocked(roster->channelId)) {
      // Matches by channel and not by room, so people in different rooms of one channel share the
      // list; "roomId" in the record tells them apart.
      chatMembers = peopleOpenIn([this, channel](const ChatConnection& o) {
        const Conversation* open = conversationLocked(o.chatRoom);
        return open != nullptr && open->kind != Conversation::Kind::Direct && open->channelId == channel->id;
      });
      for (auto& record : chatMembers) badgeOfMemberLocked(record.as_object(), *channel, json::value_to<std::string>(record.as_object().at("id")));
      // The full membership, offline people included, in the channel's own order.
      for (const auto& id : channel->members) {
        if (const ChatUser* u = userLocked(id)) {
          json::object record = memberRecordLocked(me, *u);
          badgeOfMemberLocked(record, *channel, id);
          channelMembers.push_back(std::move(record));
        }
      }
    }
  }

  json::object avatars;
  for (const auto& id : visible) {
    const ChatUser* u = userLocked(id);
    // Keyed by friend id, not by user id, and people without an avatar have no entry.
    if (u != nullptr && !u->avatarKey.empty()) avatars[u->friendId] = u->avatarKey;
  }

  s["avatars"] = std::move(avatars);
  s["directChats"] = std::move(directChats);
  s["rooms"] = std::move(rooms);
  s["members"] = std::move(members);
  s["chatMembers"] = std::move(chatMembers);
  s["channelMembers"] = std::move(channelMembers);
  s["friends"] = std::move(friends);
  s["requests"] = std::move(requests);
  s["outgoing"] = std::move(outgoing);
  addCallFieldsLocked(s, c);
  s["rejectFriendRequests"] = me.rejectFriendRequests;
  s["friendRequestRetry"] = me.friendRequestRetry;
  s["hideLastSeen"] = me.hideLastSeen;
  s["hidePlatform"] = me.hidePlatform;
  s["keepMessagesUnread"] = me.keepMessagesUnread;
  if (!c.fileKey.empty()) s["fileKey"] = c.fileKey;
  if (c.copies) {
    s["attachmentCopies"] = true;
    s["attachmentCopyChecks"] = c.copyChecks;
  }
  // The key appears only when there is a value to send, and the same goes for "remoteVoice" below.
  if (auto direct = directLocked(c)) s["direct"] = std::move(*direct);
  if (auto remote = remoteVoiceLocked(c)) s["remoteVoice"] = std::move(*remote);
  return s;
}

}  // namespace mervik::devserver
