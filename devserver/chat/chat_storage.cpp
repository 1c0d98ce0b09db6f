// The chat state in the record store: each changed user, chat, channel, message and avatar is
// written at the end of the change that touched it; load() rebuilds the state at start. A chat's
// message order is rebuilt from the messages' sequence numbers.

#include <algorithm>

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/chat/link_preview.hpp"
#include "devserver/json_util.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

// Keeps the order in which the range iterates. That matters for vectors such as a channel's rooms,
// whose display order is stored nowhere else; sets come out sorted.
template <typename Range>
json::array stringArray(const Range& items) {
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// A missing list reads as an empty one, so a record without the key still loads.
std::vector<std::string> strings(const json::object& o, std::string_view key) {
  return getStrings(o, key).value_or(std::vector<std::string>{});
}

json::object timeMap(const std::map<std::string, std::int64_t>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// The reverse of timeMap. A missing or non-object value gives an empty map, and an entry whose
// value is not an integer is dropped without rejecting the rest of the record.
std::map<std::string, std::int64_t> readTimeMap(const json::object& o, std::string_view key) {
  std::map<std::string, std::int64_t> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return out;
  for (const auto& [k, v] : it->value().get_object()) {
    if (auto n = jsonInt64(&v)) out[std::string(k)] = *n;
  }
  return out;
}

// The keys here must match those in readUser, since a field present on one side only is lost over
// a restart. activeUntil is left out on purpose of its nature: it is a passing online state, and
// after loading it is back at 0.
std::string userJson(const ChatUser& u) {
  json::object friends;
  for (const auto& [id, alias] : u.friends) friends[id] = alias;
  return serializeJson(json::object{{"id", u.id},
                                    {"accountId", u.accountId},
                                    {"name", u.name},
                                    {"friendId", u.friendId},
                                    {"about", u.about},
                                    {"avatarKey", u.avatarKey},
                                    {"rejectFriendRequests", u.rejectFriendRequests},
                                    {"friendRequestRetry", u.friendRequestRetry},
                                    {"hideLastSeen", u.hideLastSeen},
                                    {"hidePlatform", u.hidePlatform},
                                    {"keepMessagesUnread", u.keepMessagesUnread},
                                    {"lastSeen", u.lastSeen},
                                    {"friends", std::move(friends)},
                                    {"requestsIn", timeMap(u.requestsIn)},
                                    {"declined", timeMap(u.declined)},
                                    {"bufferLimit", u.bufferLimit},
                                    {"answersDirectMessages", u.answersDirectMessages},
                                    {"steamAudience", u.steamAudience},
                                    {"service", u.service}});
}

// Missing fields fall back to defaults instead of failing the record; only the two ids checked at
// the end are required.
std::optional<ChatUser> readUser(const json::object& o) {
  ChatUser u;
  u.id = getString(o, "id");
  u.accountId = getString(o, "accountId");
  u.name = getString(o, "name");
  u.friendId = getString(o, "friendId");
  u.about = getString(o, "about");
  u.avatarKey = getString(o, "avatarKey");
  u.rejectFriendRequests = getBool(o, "rejectFriendRequests").value_or(false);
  u.friendRequestRetry = getString(o, "friendRequestRetry");
  // getString gives an empty string for a missing key, which would overwrite the member's default,
  // so the default is put back here.
  if (u.friendRequestRetry.empty()) u.friendRequestRetry = "immediate";
  u.hideLastSeen = getBool(o, "hideLastSeen").value_or(false);
  u.hidePlatform = getBool(o, "hidePlatform").value_or(false);
  u.keepMessagesUnread = getBool(o, "keepMessagesUnread").value_or(false);
  u.lastSeen = getInt(o, "lastSeen").value_or(0);
  if (auto it = o.find("friends"); it != o.end() && it->value().is_object()) {
    for (const auto& [k, v] : it->value().get_object()) {
      if (v.is_string()) u.friends[std::string(k)] = std::string(v.get_string());
    }
  }
  u.requestsIn = readTimeMap(o, "requestsIn");
  u.declined = readTimeMap(o, "declined");
  u.bufferLimit = getInt(o, "bufferLimit").value_or(0);
  u.answersDirectMessages = getBool(o, "answersDirectMessages").value_or(false);
  u.steamAudience = getString(o, "steamAudience");
  // Anything but the two sharing values becomes "nobody", so a missing or unknown setting never
  // exposes the game.
  if (u.steamAudience != "friends" && u.steamAudience != "everyone") u.steamAudience = "nobody";
  u.service = getBool(o, "service").value_or(false);
  // Both values are keys of the maps that load() fills, so a user without either could not be
  // indexed.
  if (u.id.empty() || u.friendId.empty()) return std::nullopt;
  return u;
}

// The names are part of the stored format and are matched again in readConversation. A kind added
// to the enum without its own case would be written as "room" and come back as a room.
std::string_view kindName(Conversation::Kind kind) {
  switch (kind) {
    case Conversation::Kind::Direct: return "direct";
    case Conversation::Kind::Channel: return "channel";
    default: return "room";
  }
}

// The message list is not written: load() rebuilds it from the message records. A new message
// therefore does not make the chat's record grow.
std::string conversationJson(const Conversation& c) {
  return serializeJson(json::object{{"kind", kindName(c.kind)},
                                    {"id", c.id},
                                    {"channelId", c.channelId},
                                    {"name", c.name},
                                    {"icon", c.icon},
                                    {"members", stringArray(c.members)},
                                    {"readSeq", timeMap(c.readSeq)},
                                    {"closedFor", stringArray(c.closedFor)},
                                    {"lastSeq", c.lastSeq},
                                    {"service", c.service}});
}

std::optional<Conversation> readConversation(const json::object& o) {
  Conversation c;
  const std::string kind = getString(o, "kind");
  // Any unrecognised or missing kind is read as a room, mirroring the default in kindName.
  c.kind = kind == "direct" ? Conversation::Kind::Direct
           : kind == "channel" ? Conversation::Kind::Channel
                               : Conversation::Kind::Room;
  c.id = getString(o, "id");
  c.channelId = getString(o, "channelId");
  c.name = getString(o, "name");
  c.icon = getString(o, "icon");
  c.members = strings(o, "members");
  c.readSeq = readTimeMap(o, "readSeq");
  for (auto& m : strings(o, "closedFor")) c.closedFor.insert(std::move(m));
  c.lastSeq = getInt(o, "lastSeq").value_or(0);
  c.service = getBool(o, "service").value_or(false);
  // A direct chat must have exactly two members, so a damaged list of one or three rejects the
  // record. Rooms and channels carry no such condition.
  if (c.id.empty() || (c.kind == Conversation::Kind::Direct && c.members.size() != 2)) return std::nullopt;
  return c;
}

std::string channelJson(const Channel& c) {
  return serializeJson(json::object{{"id", c.id},
                                    {"name", c.name},
                                    {"owner", c.owner},
                                    {"avatarKey", c.avatarKey},
                                    {"members", stringArray(c.members)},
                                    {"rooms", stringArray(c.rooms)},
                                    {"rights", rolesJson(c.rights)}});
}

std::optional<Channel> readChannel(const json::object& o) {
  Channel c;
  c.id = getString(o, "id");
  c.name = getString(o, "name");
  c.owner = getString(o, "owner");
  c.avatarKey = getString(o, "avatarKey");
  c.members = strings(o, "members");
  c.rooms = strings(o, "rooms");
  const json::value* rights = o.if_contains("rights");
  // Missing or malformed rights are passed to readRoles as an empty object, so they do not reject
  // the channel.
  c.rights = readRoles(rights != nullptr && rights->is_object() ? rights->as_object() : json::object{});
  if (c.id.empty() || c.owner.empty()) return std::nullopt;
  return c;
}

// Optional parts are written only when present, and readMessage takes the presence of the key as
// the fact itself. Writing an empty object for "attachment" or "poll", for instance, would turn a
// plain message into one that has them.
std::string messageJson(const ChatMessage& m) {
  json::object o{{"id", m.id},
                 {"room", m.room},
                 {"seq", m.seq},
                 {"author", m.author},
                 {"time", m.time},
                 {"text", m.text},
                 {"revision", m.revision},
                 {"clientTag", m.clientTag},
                 {"replyTo", m.replyTo},
                 {"reactionsUnseen", m.reactionsUnseen},
                 {"hiddenFor", stringArray(m.hiddenFor)},
                 {"deliveredTo", stringArray(m.deliveredTo)}};
  if (m.forwardedFrom) o["forwardedFrom"] = *m.forwardedFrom;
  // The object is written for link stickers too, with both ids empty, because its presence is what
  // restores the sticker flag. The link itself travels in "text".
  if (m.sticker) o["sticker"] = json::object{{"id", m.stickerId}, {"packId", m.stickerPackId}};
  if (m.attachment) {
    o["attachment"] = json::object{{"id", m.attachment->id},
                                   {"name", m.attachment->name},
                                   {"kind", m.attachment->kind},
                                   {"sha256", m.attachment->sha256},
                                   {"size", m.attachment->size}};
  }
  if (m.poll) {
    json::object votes;
    for (const auto& [who, choice] : m.poll->votes) votes[who] = choice;
    o["poll"] = json::object{{"question", m.poll->question},
                             {"options", stringArray(m.poll->options)},
                             {"anonymous", m.poll->anonymous},
                             {"votes", std::move(votes)}};
  }
  if (m.preview) o["preview"] = previewJson(*m.preview);
  json::object reactions;
  for (const auto& [who, emoji] : m.reactions) reactions[who] = emoji;
  o["reactions"] = std::move(reactions);
  return serializeJson(o);
}

// Scalars fall back to defaults, and each optional part is restored only if its key holds the
// expected type. A wrongly typed poll, for example, leaves the message without a poll but still
// loads it.
std::optional<ChatMessage> readMessage(const json::object& o) {
  ChatMessage m;
  m.id = getString(o, "id");
  m.room = getString(o, "room");
  m.seq = getInt(o, "seq").value_or(0);
  m.author = getString(o, "author");
  m.time = getInt(o, "time").value_or(0);
  m.text = getString(o, "text");
  m.revision = static_cast<int>(getInt(o, "revision").value_or(0));
  m.clientTag = getString(o, "clientTag");
  m.replyTo = getString(o, "replyTo");
  m.reactionsUnseen = getBool(o, "reactionsUnseen").value_or(false);
  for (auto& id : strings(o, "hiddenFor")) m.hiddenFor.insert(std::move(id));
  for (auto& id : strings(o, "deliveredTo")) m.deliveredTo.insert(std::move(id));
  if (auto it = o.find("forwardedFrom"); it != o.end() && it->value().is_string()) {
    // Set only when the key exists, so a message that was not forwarded stays distinct from one
    // forwarded from an author with an empty name.
    m.forwardedFrom = std::string(it->value().get_string());
  }
  if (auto it = o.find("sticker"); it != o.end() && it->value().is_object()) {
    m.sticker = true;
    m.stickerId = getString(it->value().get_object(), "id");
    m.stickerPackId = getString(it->value().get_object(), "packId");
  }
  if (auto it = o.find("attachment"); it != o.end() && it->value().is_object()) {
    const auto& a = it->value().get_object();
    m.attachment = AttachedFile{getString(a, "id"), getString(a, "name"), getString(a, "kind"), getString(a, "sha256"),
                                getInt(a, "size").value_or(0)};
  }
  if (auto it = o.find("poll"); it != o.end() && it->value().is_object()) {
    const auto& p = it->value().get_object();
    Poll poll;
    poll.question = getString(p, "question");
    poll.options = strings(p, "options");
    poll.anonymous = getBool(p, "anonymous").value_or(false);
    if (auto v = p.find("votes"); v != p.end() && v->value().is_object()) {
      for (const auto& [who, choice] : v->value().get_object()) {
        // A vote whose value is not an integer is skipped; the other votes are kept.
        if (auto n = jsonInt64(&choice)) poll.votes[std::string(who)] = static_cast<int>(*n);
      }
    }
    m.poll = std::move(poll);
  }
  if (auto it = o.find("preview"); it != o.end() && it->value().is_object()) {
    m.preview = previewFromJson(it->value().get_object());
  }
  if (auto it = o.find("reactions"); it != o.end() && it->value().is_object()) {
    for (const auto& [who, emoji] : it->value().get_object()) {
      if (emoji.is_string()) m.reactions[std::string(who)] = std::string(emoji.get_string());
    }
  }
  // Sequence numbers start above zero, so a missing seq, read as 0, rejects the message: it would
  // have no place in its chat's order.
  if (m.id.empty() || m.room.empty() || m.seq <= 0) return std::nullopt;
  return m;
}

}  // namespace

// Reads every kind from the store first and only then takes the lock and fills the maps. If any
// kind fails to load, the method returns before the chat state has been touched.
Result<void> ChatService::load() {
  std::map<std::string, std::vector<Record>> kinds;
  for (const char* kind : {"user", "conversation", "channel", "message", "avatar", "meta"}) {
    auto records = store_.load(kind);
    if (!records) return fail(records.error());
    kinds[kind] = std::move(*records);
  }
  std::lock_guard lock(mu_);
  // Parses each record of a kind and hands it to the reader. A record that does not parse, or that
  // the reader refuses by returning false, is logged and passed over, so one bad record does not
  // stop the start. Only the JSON is passed on, which is why every record must carry its own id or
  // key inside it.
  auto each = [&kinds](const char* kind, auto&& read) {
    for (const auto& r : kinds[kind]) {
      auto o = parseObject(r.json);
      if (!o || !read(*o)) logf("devserver: skipping a damaged %s record %s", kind, r.id.c_str());
    }
  };
  each("user", [this](const json::object& o) {
    auto u = readUser(o);
    if (!u) return false;
    // An empty account id is not indexed, since the service account has none and an empty key
    // would then lead to it.
    if (!u->accountId.empty()) userByAccount_[u->accountId] = u->id;
    userByFriendId_[u->friendId] = u->id;
    // The move comes last because the index entries above still read fields of the user.
    users_[u->id] = std::move(*u);
    return true;
  });
  each("conversation", [this](const json::object& o) {
    auto c = readConversation(o);
    if (!c) return false;
    conversations_[c->id] = std::move(*c);
    return true;
  });
  each("channel", [this](const json::object& o) {
    auto c = readChannel(o);
    if (!c) return false;
    channels_[c->id] = std::move(*c);
    return true;
  });
  // Collects (seq, id) pairs, because the store's order of records is not relied on for the order
  // of messages.
  std::vector<std::pair<std::int64_t, std::string>> order;
  each("message", [this, &order](const json::object& o) {
    auto m = readMessage(o);
    // Chats must already be loaded at this point. A message whose chat is absent is skipped, which
    // also guarantees that the lookups by room below succeed.
    if (!m || !conversations_.contains(m->room)) return false;
    order.emplace_back(m->seq, m->id);
    seq_ = std::max(seq_, m->seq);
    messages_[m->id] = std::move(*m);
    return true;
  });
  // Pairs sort by sequence number first, then id. Records read as (7, "a"), (3, "b"), (5, "c") are
  // appended as b, c, a, and each chat receives its own messages oldest first, even though all
  // chats share one sorted list.
  std::sort(order.begin(), order.end());
  for (const auto& [seq, id] : order) conversations_.at(messages_.at(id).room).messages.push_back(id);
  each("avatar", [this](const json::object& o) {
    const std::string key = getString(o, "key");
    const std::string image = getString(o, "image");
    if (key.empty() || image.empty()) return false;
    avatars_[key] = image;
    return true;
  });
  // The saved counter can be ahead of every remaining message, for instance when the newest one
  // was removed. With messages up to 40 and a saved 45, seq_ becomes 45, so numbers already given
  // out are not used again; without a meta record it stays at 40.
  each("meta", [this](const json::object& o) {
    seq_ = std::max(seq_, getInt(o, "seq").value_or(0));
    return true;
  });
  return {};
}

// Turns the entries in dirty_ into one batch of writes. Callers hold mu_ and call this after
// marking what they changed, as anything not marked is not written.
void ChatService::persistLocked() {
  if (dirty_.empty()) return;
  RecordBatch batch;
  // An entry says only which object changed, not how. The object is looked up now: if it exists,
  // its current state is written whole, and if it is gone, its record is removed. Deleting
  // something thus needs the same mark as editing it.
  for (const auto& [kind, id] : dirty_) {
    if (kind == "user") {
      if (const ChatUser* u = userLocked(id)) batch.put(kind, id, userJson(*u));
      else batch.remove(kind, id);
    } else if (kind == "conversation") {
      if (const Conversation* c = conversationLocked(id)) batch.put(kind, id, conversationJson(*c));
      else batch.remove(kind, id);
    } else if (kind == "channel") {
      if (const Channel* c = channelLocked(id)) batch.put(kind, id, channelJson(*c));
      else batch.remove(kind, id);
    } else if (kind == "message") {
      if (const ChatMessage* m = messageLocked(id)) batch.put(kind, id, messageJson(*m));
      else batch.remove(kind, id);
    } else if (kind == "avatar") {
      if (auto it = avatars_.find(id); it != avatars_.end()) {
        // The key is repeated inside the JSON because load() takes it from there, not from the
        // record's id.
        batch.put(kind, id, serializeJson(json::object{{"key", id}, {"image", it->second}}));
      } else {
        batch.remove(kind, id);
      }
    } else if (kind == "meta") {
      // The counter has no object to look up and is never removed; the record holds the value of
      // seq_ at this moment.
      batch.put(kind, id, serializeJson(json::object{{"seq", seq_}}));
    }
  }
  dirty_.clear();
  if (auto r = store_.apply(batch.writes()); !r) logf("devserver: saving chat records failed: %s", r.error().text().c_str());
}

}  // namespace mervik::devserver
