#pragma once
// The event cache: how the server events that change the chat are mirrored into the open local
// history. The read loop decodes and admits an event (cacheableEvent, admitCachedEvent) and then
// runs EventCache::apply inside one write transaction of the history's store (applyCachedEvent),
// so a failing event leaves nothing behind.
//
// Records are generic JSON objects: only the members named here are read or written, every other
// member is stored exactly as the server sent it. Room buckets hold, under one-byte prefixes:
//   'c' + digest("cursor:" + server cursor) → plain message key (lower bound of a page)
//   'i' + digest("id:" + message id)        → plain message key of that message
//   'm' + time (8 bytes) + sequence (8)     → the message, sealed with the room box
//   'r' + digest("id:" + parent id) + reply's message key → empty (the reply quotes the parent)
//
// Threads: everything here runs under the Client's mutex, like the LocalHistory it works on.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/history/history_store.hpp"
#include "core/client/history/local_history.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

inline constexpr std::size_t kMessageKeySize = 17;
inline constexpr std::uint8_t kCursorPrefix = 'c';
inline constexpr std::uint8_t kIndexPrefix = 'i';
inline constexpr std::uint8_t kMessagePrefix = 'm';
inline constexpr std::uint8_t kReplyPrefix = 'r';

// True when events of `type` change the local mirror ("state", "history", "message", …).
bool cachedEventType(std::string_view type);

// The decoded event when `type` is cached and `raw` is a JSON object; nullopt otherwise (such an
// event is skipped silently).
std::optional<boost::json::object> cacheableEvent(std::string_view type, std::string_view raw);

// Whether a decoded event may be written, given the active account's identifier and the
// temporary chat of an ongoing call. A "state" event of another account is refused; one of the
// active account records its "call" object's "id" (empty when absent) into `temporaryChat`. Any
// other event whose "room" (empty when absent) equals `temporaryChat` is refused, so the chat of a
// call is never mirrored.
bool admitCachedEvent(std::string_view type, const boost::json::object& event, std::string_view activeAccount,
                      std::string& temporaryChat);

// The offline roster state built from a server "state" event: the roster members copied ("rooms"
// an empty list unless the event has a list there), the room fields emptied, and the live
// presence members removed from every room, direct chat and friend (and their nested rooms).
boost::json::object offlineState(const boost::json::object& event);

// The message key of a message: 'm', its "time" as wrapped big-endian nanoseconds since the Unix
// epoch (an unparsable time counts as 0001-01-01T00:00:00Z), then `sequence` big-endian.
Bytes messageKey(std::string_view time, std::uint64_t sequence);
// True when `key` has the shape of a message key.
bool isMessageKey(ByteView key);

// One event's changes to the open history, all inside the write transaction `tx`. `history` is
// the account-level history (its box is the account box); room boxes are derived from it. Any
// error leaves the caller to roll the transaction back.
class EventCache {
 public:
  EventCache(HistoryWriteTx& tx, const LocalHistory& history) : tx_(tx), history_(history) {}

  // Applies one admitted event of type `type`.
  [[nodiscard]] Result<void> apply(std::string_view type, const boost::json::object& event);
  // Stores `state` (an offlineState) under "state" in "v1". When it lists both "directChats" and
  // "rooms", every root bucket except "v1" and those of the enterable rooms is deleted first.
  [[nodiscard]] Result<void> saveState(const boost::json::object& state);
  // Replaces (matching "id") or appends the event's "directChat" summary in the stored state's
  // "directChats"; nothing when either is missing.
  [[nodiscard]] Result<void> updateSummary(const boost::json::object& event);
  // Stores `message` in the room whose bucket is `bucket` and box is `room`'s. A known "id" keeps
  // its message key, and a stored "read" (or "delivered" over a missing receipt) never goes back.
  // Answers the message key, or nullopt for a message without a non-empty text "id" (not stored).
  [[nodiscard]] Result<std::optional<Bytes>> storeMessage(const LocalHistory& room, ByteView bucket,
                                                          const boost::json::object& message);
  // Deletes the message `id` with its index entry and reply mark; nothing when it is unknown.
  [[nodiscard]] Result<void> removeMessage(const LocalHistory& room, ByteView bucket, std::string_view id);
  // Reconciles a "history" or "historyPage" event: stores its messages and deletes the stored
  // messages in the span it covers that the server no longer sent.
  [[nodiscard]] Result<void> page(const LocalHistory& room, ByteView bucket, std::string_view type,
                                  const boost::json::object& event);

 private:
  Result<void> fixReplies(const LocalHistory& room, ByteView bucket, std::string_view parent, bool deleted,
                          const boost::json::value* quote);
  Result<void> updateMessage(const LocalHistory& room, ByteView bucket, std::string_view type,
                             const boost::json::object& event);
  Result<std::optional<Bytes>> indexedKey(ByteView bucket, std::string_view id);
  Result<std::optional<boost::json::object>> load(const LocalHistory& room, ByteView bucket, ByteView key);
  Result<std::optional<boost::json::object>> storedState();
  Result<void> pruneRooms(const boost::json::object& state);

  HistoryWriteTx& tx_;
  const LocalHistory& history_;
};

// Runs `apply` for one admitted event in one write transaction of `history`'s open store.
[[nodiscard]] Result<void> applyCachedEvent(const LocalHistory& history, std::string_view type,
                                            const boost::json::object& event);

}  // namespace mervik
