/*
 * Turns server events into the records the page can read offline and keeps them consistent with
 * each other. cacheableEvent parses the text, admitCachedEvent decides whether it may be kept, and
 * applyCachedEvent runs EventCache::apply inside one database update. A "state" event replaces the
 * stored roster and prunes unlisted rooms; other events change their own room's bucket. There,
 * messages lie beside index, reply and cursor keys, told apart by the first byte. A message is
 * found through its index entry, so adding or removing one must keep that entry and its reply mark
 * in step.
 */
#include "core/client/history/event_cache.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "core/client/connection/server_event.hpp"
#include "util/json.hpp"
#include "util/time_format.hpp"

namespace mervik {

namespace json = boost::json;

namespace {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch: the time of a message whose "time" does
// not parse.
constexpr std::int64_t kZeroTimeUnixSeconds = -62'135'596'800;

// Other types are turned away before any parsing. A type added here also needs a branch in
// EventCache::apply, which otherwise creates the room's bucket and stores no message.
constexpr std::array<std::string_view, 10> kCachedTypes = {
    "state",          "history",        "historyPage", "message",         "messageEdited",
    "messageDeleted", "messagePreview", "messageReceipt", "pollUpdated", "reactionsUpdated",
};

// An allow list: a member not named here is left out of the stored roster. "call" is one of those;
// admitCachedEvent reads it from the event itself.
constexpr std::array<std::string_view, 11> kStateMembers = {
    "subject",          "name",
    "friendId",         "self",
    "rooms",            "directChats",
    "friends",          "attachmentModes",
    "voiceAttachments", "channelChatModeration",
    "about",
};

// Presence and call members that only mean something while connected.
constexpr std::array<std::string_view, 9> kLiveMembers = {
    "online",        "away",          "location",            "steamGame", "platforms",
    "onlineMembers", "voiceMembers", "voiceRemovalTargets", "count",
};

// The view points into `object` and is valid only until that member changes. A missing member, one
// of another type and an empty string all read as empty.
std::string_view stringMember(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

const json::object* objectMember(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_object() ? &value->get_object() : nullptr;
}

// The member's value, or null when the event lacks it.
json::value memberOrNull(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value ? *value : json::value(nullptr);
}

void dropLiveMembers(json::object& element) {
  for (std::string_view member : kLiveMembers) element.erase(member);
}

// Cleans the elements and their own "rooms", no deeper. A null `list` is accepted because
// offlineState passes the result of if_contains straight in.
void dropLiveMembersInList(json::value* list) {
  if (!list || !list->is_array()) return;
  for (json::value& element : list->get_array()) {
    if (!element.is_object()) continue;
    dropLiveMembers(element.get_object());
    if (json::value* nested = element.get_object().if_contains("rooms"); nested && nested->is_array()) {
      for (json::value& room : nested->get_array()) {
        if (room.is_object()) dropLiveMembers(room.get_object());
      }
    }
  }
}

// The leading byte groups keys of one kind together in the bucket's order, which lets a cursor
// walk one kind and stop at the first key of another.
Bytes prefixed(std::uint8_t prefix, ByteView rest) {
  Bytes key;
  key.reserve(1 + rest.size());
  key.push_back(prefix);
  key.insert(key.end(), rest.begin(), rest.end());
  return key;
}

// replyPrefix digests the same text for the same id, so the prefix byte alone separates a
// message's index entry from the marks of its replies.
Bytes indexKey(const LocalHistory& history, std::string_view id) {
  return prefixed(kIndexPrefix, history.digest("id:" + std::string(id)));
}

Bytes replyPrefix(const LocalHistory& history, std::string_view parent) {
  return prefixed(kReplyPrefix, history.digest("id:" + std::string(parent)));
}

// The mark is the prefix byte, the parent's digest and the reply's full message key. Seeking to
// the first two finds the replies to one parent, and the tail names the record to load.
Bytes replyKey(const LocalHistory& history, std::string_view parent, ByteView messageKey) {
  Bytes key = replyPrefix(history, parent);
  key.insert(key.end(), messageKey.begin(), messageKey.end());
  return key;
}

// The "cursor:" label gives a cursor a different digest input from a message id with the same
// text.
Bytes cursorKey(const LocalHistory& history, std::string_view cursor) {
  return prefixed(kCursorPrefix, history.digest("cursor:" + std::string(cursor)));
}

bool startsWith(ByteView key, ByteView prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Compares unsigned bytes from the left, which is why messageKey writes its numbers with the
// highest byte first.
bool below(ByteView a, ByteView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }

// Whether a roster element's room may be entered (anything but an explicit false).
bool enterable(const json::object& element) {
  const json::value* canEnter = element.if_contains("canEnter");
  return !(canEnter && canEnter->is_bool() && !canEnter->get_bool());
}

// Calls `fn` with every object element of the lists and of their own "rooms" lists.
template <typename Fn>
void forEachRosterRoom(const json::object& state, Fn&& fn) {
  // An element is visited as well as the rooms nested in it, so pruneRooms keeps the buckets of
  // both.
  for (std::string_view list : {"rooms", "directChats"}) {
    const json::value* elements = state.if_contains(list);
    if (!elements || !elements->is_array()) continue;
    for (const json::value& element : elements->get_array()) {
      if (!element.is_object()) continue;
      fn(element.get_object());
      const json::value* nested = element.get_object().if_contains("rooms");
      if (!nested || !nested->is_array()) continue;
      for (const json::value& room : nested->get_array()) {
        if (room.is_object()) fn(room.get_object());
      }
    }
  }
}

}  // namespace

bool cachedEventType(std::string_view type) {
  return std::find(kCachedTypes.begin(), kCachedTypes.end(), type) != kCachedTypes.end();
}

// Text that does not parse, or is not an object, gives nullopt, and Client::cacheEvent drops it
// without a warning.
std::optional<json::object> cacheableEvent(std::string_view type, std::string_view raw) {
  if (!cachedEventType(type)) return std::nullopt;
  auto parsed = parseJson(raw, kServerEventLimits);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

bool admitCachedEvent(std::string_view type, const json::object& event, std::string_view activeAccount,
                      std::string& temporaryChat) {
  if (type == "state") {
    const json::value* subject = event.if_contains("subject");
    // A state for another account is refused before temporaryChat is touched, so it cannot end or
    // replace the call being tracked.
    if (!subject || !subject->is_string() || subject->get_string() != activeAccount) return false;
    const json::object* call = objectMember(event, "call");
    // A state without a call clears the chat, and later events of that room are kept again.
    temporaryChat = call ? std::string(stringMember(*call, "id")) : std::string();
    return true;
  }
  // With "c7" as the call's chat, an event for room "c7" is refused and one for "r1" passes. With
  // no call the chat is empty, so an event without a room is refused too.
  return stringMember(event, "room") != temporaryChat;
}

json::object offlineState(const json::object& event) {
  json::object state;
  state["type"] = "state";
  // The offline page starts with no room chosen, whatever room the event named.
  state["chatRoom"] = "";
  state["rosterRoom"] = "";
  state["room"] = "";
  for (std::string_view member : kStateMembers) {
    if (const json::value* value = event.if_contains(member)) state[member] = *value;
  }
  // The offline roster always lists rooms, even for a server that sent none or null.
  if (const json::value* rooms = state.if_contains("rooms"); !rooms || !rooms->is_array()) {
    state["rooms"] = json::array();
  }
  // Works on the copied lists, so the caller's event keeps its presence members.
  for (std::string_view list : {"rooms", "directChats", "friends"}) dropLiveMembersInList(state.if_contains(list));
  return state;
}

// Builds a key whose byte order is time order, with the sequence deciding between equal times. For
// 1970-01-01T00:00:01Z and sequence 2, the prefix is followed by 00 00 00 00 3B 9A CA 00
// (1,000,000,000 ns) and 00 00 00 00 00 00 00 02.
Bytes messageKey(std::string_view time, std::uint64_t sequence) {
  std::int64_t seconds = kZeroTimeUnixSeconds;
  std::uint32_t nanos = 0;
  if (auto parsed = parseRfc3339Instant(time)) {
    seconds = parsed->seconds.time_since_epoch().count();
    nanos = parsed->nanos;
  }
  // Unsigned arithmetic wraps like the signed 64-bit count it stands for; times outside
  // 1677–2262 land wherever the wrap puts them, the zero time above every real one.
  const std::uint64_t stamp = static_cast<std::uint64_t>(seconds) * 1'000'000'000u + nanos;
  Bytes key(kMessageKeySize);
  key[0] = kMessagePrefix;
  // Fills bytes 1 to 8 with the time and 9 to 16 with the sequence, highest byte first. Another
  // order would break the range walks in page.
  for (int i = 0; i < 8; ++i) {
    key[1 + i] = static_cast<std::uint8_t>(stamp >> (56 - 8 * i));
    key[9 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  }
  return key;
}

bool isMessageKey(ByteView key) { return key.size() == kMessageKeySize && key[0] == kMessagePrefix; }

Result<void> EventCache::apply(std::string_view type, const json::object& event) {
  // A state concerns the whole account, so it is handled before the checks that demand a room.
  if (type == "state") return saveState(offlineState(event));
  const json::value* roomValue = event.if_contains("room");
  if (!roomValue || !roomValue->is_string() || roomValue->get_string().empty()) return {};
  const std::string_view roomId = roomValue->get_string();
  // Comes before the branches by type because any room event may carry a "directChat" summary,
  // whatever else it changes.
  if (auto summary = updateSummary(event); !summary) return summary;

  const Bytes bucket = history_.roomBucket(roomId);
  if (auto created = tx_.createBucket(bucket); !created) return created;
  const LocalHistory room = history_.forRoom(roomId);

  if (type == "history" || type == "historyPage") return page(room, bucket, type, event);
  if (type == "message") {
    const json::object* message = objectMember(event, "message");
    if (!message) return {};
    auto stored = storeMessage(room, bucket, *message);
    if (!stored) return fail(stored.error());
    return {};
  }
  if (type == "messageReceipt") {
    const json::value* ids = event.if_contains("messageIds");
    if (!ids || !ids->is_array()) return {};
    const json::value receipt = memberOrNull(event, "receipt");
    // An id that is not a string becomes empty and finds nothing, since storeMessage never indexes
    // an empty id.
    for (const json::value& idValue : ids->get_array()) {
      const std::string_view id = idValue.is_string() ? std::string_view(idValue.get_string()) : std::string_view();
      auto key = indexedKey(bucket, id);
      if (!key) return fail(key.error());
      if (!*key) continue;
      auto message = load(room, bucket, **key);
      if (!message) return fail(message.error());
      // "read" is final: a receipt arriving late must not turn it back into "delivered".
      if (!*message || stringMember(**message, "receipt") == "read") continue;
      (**message)["receipt"] = receipt;
      if (auto put = room.put(tx_, bucket, **key, **message); !put) return put;
    }
    return {};
  }
  if (type == "messageEdited") {
    const std::string_view id = stringMember(event, "messageId");
    // Replies are corrected even when the edited message is not stored here, because a stored
    // reply carries its own quote of it. An event without "quote" removes the quote from them.
    if (auto fixed = fixReplies(room, bucket, id, false, event.if_contains("quote")); !fixed) return fixed;
    return updateMessage(room, bucket, type, event);
  }
  if (type == "messageDeleted") {
    const std::string_view id = stringMember(event, "messageId");
    if (auto fixed = fixReplies(room, bucket, id, true, nullptr); !fixed) return fixed;
    return removeMessage(room, bucket, id);
  }
  if (type == "messagePreview" || type == "pollUpdated" || type == "reactionsUpdated") {
    return updateMessage(room, bucket, type, event);
  }
  return {};
}

// Changes only a message that is already stored; an event for an unknown id succeeds without
// writing, as there is no full record to build on.
Result<void> EventCache::updateMessage(const LocalHistory& room, ByteView bucket, std::string_view type,
                                       const json::object& event) {
  auto key = indexedKey(bucket, stringMember(event, "messageId"));
  if (!key) return fail(key.error());
  if (!*key) return {};
  auto loaded = load(room, bucket, **key);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return {};
  json::object& message = **loaded;
  if (type == "messageEdited") {
    message["text"] = memberOrNull(event, "text");
    message["revision"] = memberOrNull(event, "revision");
    // The preview belonged to the old text; a later "messagePreview" event brings the new one.
    message.erase("preview");
  } else if (type == "messagePreview") {
    message["preview"] = memberOrNull(event, "preview");
  } else if (type == "pollUpdated") {
    message["poll"] = memberOrNull(event, "poll");
  } else {
    message["reactions"] = memberOrNull(event, "reactions");
  }
  return room.put(tx_, bucket, **key, message);
}

Result<void> EventCache::fixReplies(const LocalHistory& room, ByteView bucket, std::string_view parent, bool deleted,
                                    const json::value* quote) {
  const Bytes prefix = replyPrefix(room, parent);
  // Marks are collected first and the cursor is closed before anything is written, so that the
  // changes below cannot disturb the walk.
  std::vector<Bytes> marks;
  {
    auto cursor = tx_.cursor(bucket);
    if (!cursor) return fail(cursor.error());
    if (!*cursor) return {};
    for (auto entry = (*cursor)->seek(prefix);; entry = (*cursor)->next()) {
      if (!entry) return fail(entry.error());
      if (!*entry || !startsWith((*entry)->key, prefix)) break;
      marks.push_back(std::move((*entry)->key));
    }
  }
  for (const Bytes& mark : marks) {
    // The tail is used as a message key only when its length fits exactly.
    if (mark.size() == prefix.size() + kMessageKeySize) {
      const ByteView replyKeyBytes = ByteView(mark).subspan(prefix.size());
      auto reply = load(room, bucket, replyKeyBytes);
      if (!reply) return fail(reply.error());
      // The reply is checked again because a mark can outlive what it describes: the record may be
      // gone, answer another message or have lost its quote. Such a reply is left unchanged.
      if (*reply && stringMember(**reply, "replyTo") == parent && (*reply)->contains("quote")) {
        (*reply)->erase("quote");
        if (!deleted && quote) (**reply)["quote"] = *quote;
        if (auto put = room.put(tx_, bucket, replyKeyBytes, **reply); !put) return put;
      }
    }
    // An edit keeps the marks so that the next edit finds the replies again; after a deletion
    // there is nothing left to follow.
    if (deleted) {
      if (auto removed = tx_.remove(bucket, mark); !removed) return removed;
    }
  }
  return {};
}

// Inserts a message or overwrites the one with the same id, and returns its key, or nullopt when
// it has no usable id. Page uses the key to learn where its range begins.
Result<std::optional<Bytes>> EventCache::storeMessage(const LocalHistory& room, ByteView bucket,
                                                      const json::object& message) {
  const json::value* idValue = message.if_contains("id");
  // An empty id names no message: it could never be edited, deleted or told apart from another.
  if (!idValue || !idValue->is_string() || idValue->get_string().empty()) return std::optional<Bytes>{};
  const std::string_view id = idValue->get_string();
  const Bytes index = indexKey(room, id);

  auto known = tx_.get(bucket, index);
  if (!known) return fail(known.error());
  Bytes key;
  // The record as stored: the message itself, or a copy that keeps the stored receipt.
  const json::object* record = &message;
  std::optional<json::object> kept;
  // A known message keeps its first key even if its "time" now differs; a second key would leave
  // the old record behind as a duplicate.
  if (*known && isMessageKey(**known)) {
    key = std::move(**known);
    auto stored = load(room, bucket, key);
    if (!stored) return fail(stored.error());
    if (*stored) {
      const std::string_view before = stringMember(**stored, "receipt");
      // A stored "read" outlasts anything that arrives, while a stored "delivered" is kept only if
      // the new copy has no receipt: "delivered" followed by a copy without one stays "delivered".
      if (before == "read" || (before == "delivered" && !message.contains("receipt"))) {
        kept.emplace(message);
        (*kept)["receipt"] = (**stored).at("receipt");
        record = &*kept;
      }
    }
  } else {
    auto sequence = tx_.nextSequence(bucket);
    if (!sequence) return fail(sequence.error());
    // The sequence makes keys of messages with the same time, or with none that parses, distinct
    // within the bucket.
    key = messageKey(stringMember(message, "time"), *sequence);
    if (auto put = tx_.put(bucket, index, key); !put) return fail(put.error());
  }

  const std::string_view replyTo = stringMember(*record, "replyTo");
  // Only a reply with a quote needs a mark, as the quote is what fixReplies has to update. The
  // mark's value is empty; its key says everything.
  if (!replyTo.empty() && record->contains("quote")) {
    if (auto put = tx_.put(bucket, replyKey(room, replyTo, key), ByteView()); !put) return fail(put.error());
  }
  if (auto put = room.put(tx_, bucket, key, *record); !put) return fail(put.error());
  return std::optional<Bytes>(std::move(key));
}

Result<void> EventCache::removeMessage(const LocalHistory& room, ByteView bucket, std::string_view id) {
  const Bytes index = indexKey(room, id);
  auto key = tx_.get(bucket, index);
  if (!key) return fail(key.error());
  if (!*key) return {};
  auto message = load(room, bucket, **key);
  // A record that no longer opens still goes: only its reply mark (an empty key) stays behind,
  // while keeping it would fail every later read of the room.
  if (!message && !is(message.error(), errHistoryUnavailable)) return fail(message.error());
  // The reply mark can be rebuilt only from the record's "replyTo", so the record is read before
  // it is removed.
  if (message && *message) {
    const std::string_view replyTo = stringMember(**message, "replyTo");
    if ((**message).contains("replyTo")) {
      if (auto removed = tx_.remove(bucket, replyKey(room, replyTo, **key)); !removed) return removed;
    }
  }
  if (auto removed = tx_.remove(bucket, **key); !removed) return removed;
  return tx_.remove(bucket, index);
}

// Stores a page of messages, then deletes stored messages within the page's range that the server
// no longer lists. The range runs from `lower`, inclusive, to `upper`, exclusive.
Result<void> EventCache::page(const LocalHistory& room, ByteView bucket, std::string_view type,
                              const json::object& event) {
  std::optional<Bytes> upper;
  if (const std::string_view requested = stringMember(event, "requestedBefore"); !requested.empty()) {
    // The cursor was saved with the first key of the newer page, so that key is where this older
    // page must end.
    auto bound = tx_.get(bucket, cursorKey(room, requested));
    if (!bound) return fail(bound.error());
    if (*bound) upper = std::move(**bound);
  }

  std::set<std::string, std::less<>> pageIds;
  std::optional<Bytes> lower;
  if (const json::value* messages = event.if_contains("messages"); messages && messages->is_array()) {
    for (const json::value& message : messages->get_array()) {
      if (!message.is_object()) continue;
      auto key = storeMessage(room, bucket, message.get_object());
      if (!key) return fail(key.error());
      if (!*key) continue;
      pageIds.emplace(stringMember(message.get_object(), "id"));
      // The first message stored supplies the lower bound, which relies on the page listing its
      // oldest message first.
      if (!lower) lower = std::move(**key);
    }
  }

  const json::value* before = event.if_contains("before");
  const json::value* unavailable = event.if_contains("historyUnavailable");
  const bool markedUnavailable = unavailable && unavailable->is_bool() && unavailable->get_bool();
  if (before && before->is_string() && !markedUnavailable) {
    const std::string_view cursor = before->get_string();
    if (!cursor.empty() && lower) {
      if (auto put = tx_.put(bucket, cursorKey(room, cursor), *lower); !put) return put;
    }
    // An empty cursor means nothing older exists, so the range opens at the very first message key
    // and stored messages older than the page are removed too.
    if (cursor.empty()) lower = Bytes{kMessagePrefix};
    // If cursor "c1" was saved with key K5, a "historyPage" requested before "c1" and starting at
    // K2 covers K2 to K4; a stored K3 missing from it is deleted. Without a known upper bound an
    // older page deletes nothing, as it would sweep away newer messages, while "history" runs to
    // the newest.
    if (lower && (type == "history" || upper)) {
      // Ids are gathered during the walk and removed after it, so that the cursor does not move
      // over entries being deleted.
      std::vector<std::string> vanished;
      auto walk = tx_.cursor(bucket);
      if (!walk) return fail(walk.error());
      if (*walk) {
        for (auto entry = (*walk)->seek(*lower);; entry = (*walk)->next()) {
          if (!entry) return fail(entry.error());
          if (!*entry || !isMessageKey((*entry)->key)) break;
          if (upper && !below((*entry)->key, *upper)) break;
          auto message = load(room, bucket, (*entry)->key);
          if (!message) return fail(message.error());
          if (!*message) continue;
          const std::string_view id = stringMember(**message, "id");
          if (!pageIds.contains(id)) vanished.emplace_back(id);
        }
      }
      for (const std::string& id : vanished) {
        if (auto removed = removeMessage(room, bucket, id); !removed) return removed;
      }
    }
  }

  if (const json::object* older = objectMember(event, "olderMessage")) {
    // Stored after the deletions because its id is not in pageIds: a walk that reached its key
    // would have removed it.
    auto stored = storeMessage(room, bucket, *older);
    if (!stored) return fail(stored.error());
  }
  return {};
}

Result<void> EventCache::saveState(const json::object& state) {
  const Bytes accountBucket = toBytes(kHistoryAccountBucket);
  if (auto created = tx_.createBucket(accountBucket); !created) return created;
  if (auto pruned = pruneRooms(state); !pruned) return pruned;
  return history_.put(tx_, accountBucket, toBytes(kHistoryStateKey), state);
}

Result<void> EventCache::pruneRooms(const json::object& state) {
  const json::value* rooms = state.if_contains("rooms");
  const json::value* directChats = state.if_contains("directChats");
  // Pruning needs both lists, or rooms of the missing one would look deleted. offlineState always
  // supplies "rooms", so it is "directChats" that can be absent here.
  if (!rooms || !rooms->is_array() || !directChats || !directChats->is_array()) return {};

  // Bucket names as text: GCC 12 misreads std::less on byte vectors at -O3 (a false overread).
  std::set<std::string, std::less<>> keep;
  forEachRosterRoom(state, [&](const json::object& element) {
    // A room that may no longer be entered is not kept, so its stored messages go as if it had
    // left the roster.
    if (const json::value* id = element.if_contains("id"); id && id->is_string() && enterable(element)) {
      keep.insert(toText(history_.roomBucket(id->get_string())));
    }
  });
  // Every root bucket but the account's own belongs to a room.
  auto names = tx_.bucketNames();
  if (!names) return fail(names.error());
  std::vector<Bytes> candidates;
  for (Bytes& name : *names) {
    if (asText(name) != kHistoryAccountBucket) candidates.push_back(std::move(name));
  }
  for (const Bytes& bucket : candidates) {
    if (keep.contains(asText(bucket))) continue;
    if (auto removed = tx_.deleteBucket(bucket); !removed) return removed;
  }
  return {};
}

Result<std::optional<json::object>> EventCache::storedState() {
  auto state = history_.get(tx_, asBytes(kHistoryAccountBucket), asBytes(kHistoryStateKey));
  if (!state) return fail(state.error());
  if (!*state) return std::optional<json::object>{};
  if (!(*state)->is_object()) return fail(errHistoryUnavailable);
  return std::optional<json::object>(std::move((*state)->get_object()));
}

Result<void> EventCache::updateSummary(const json::object& event) {
  const json::object* summary = objectMember(event, "directChat");
  if (!summary) return {};
  auto state = storedState();
  if (!state) return fail(state.error());
  // Without a stored roster there is nothing to update; the next "state" event brings the whole
  // one.
  if (!*state) return {};
  json::object entry = *summary;
  // The stored roster is read while offline: presence from the moment of the event would be stale.
  dropLiveMembers(entry);
  json::value* chats = (*state)->if_contains("directChats");
  if (!chats || !chats->is_array()) {
    (**state)["directChats"] = json::array();
    chats = (*state)->if_contains("directChats");
  }
  json::array& list = chats->get_array();
  const json::value* id = summary->if_contains("id");
  // A chat with the same id is replaced whole and in its place, not merged, so members missing
  // from the new summary disappear.
  auto same = std::find_if(list.begin(), list.end(), [&](const json::value& element) {
    const json::value* elementId = element.is_object() ? element.get_object().if_contains("id") : nullptr;
    return id && elementId && *elementId == *id;
  });
  if (same != list.end()) {
    *same = std::move(entry);
  } else {
    list.emplace_back(std::move(entry));
  }
  return history_.put(tx_, asBytes(kHistoryAccountBucket), asBytes(kHistoryStateKey), **state);
}

// Nullopt means an unknown message. An entry that is not a message key is an error here, whereas
// storeMessage gives such a message a new key.
Result<std::optional<Bytes>> EventCache::indexedKey(ByteView bucket, std::string_view id) {
  auto key = tx_.get(bucket, indexKey(history_, id));
  if (!key) return fail(key.error());
  if (*key && !isMessageKey(**key)) return fail(errHistoryUnavailable);
  return key;
}

Result<std::optional<json::object>> EventCache::load(const LocalHistory& room, ByteView bucket, ByteView key) {
  auto record = room.get(tx_, bucket, key);
  if (!record) return fail(record.error());
  if (!*record) return std::optional<json::object>{};
  if (!(*record)->is_object()) return fail(errHistoryUnavailable);
  return std::optional<json::object>(std::move((*record)->get_object()));
}

// All changes of one event share a single write transaction, as index entry, reply mark and record
// depend on each other.
Result<void> applyCachedEvent(const LocalHistory& history, std::string_view type, const json::object& event) {
  if (!history.db) return fail(errHistoryUnavailable);
  return history.db->update([&](HistoryWriteTx& tx) { return EventCache(tx, history).apply(type, event); });
}

}  // namespace mervik
