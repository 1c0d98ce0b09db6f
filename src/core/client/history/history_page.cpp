/*
 * Answers a local read of the stored history within one read transaction. A request with an empty
 * room gets the saved account state, stamped with the session of the open history; room requests
 * must present that session to get a page of messages, oldest first. A full page with older
 * messages behind it carries a "before" cursor, which the caller sends back for the next page.
 * Once the transaction has ended, messages with an attachment are marked with whether a local copy
 * exists.
 */
#include "core/client/history/history_page.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <optional>
#include <vector>

#include "core/client/history/event_cache.hpp"
#include "core/client/connection/server_event.hpp"
#include "util/hex.hpp"

namespace mervik {

namespace json = boost::json;

namespace {

// Accepts upper and lower case, unlike the isLowerHex check on page cursors.
bool isHex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void markLocalCopy(json::object& message, const LocalCopyCheck& localCopy) {
  const json::value* attachment = message.if_contains("attachment");
  const json::value* fileId = attachment && attachment->is_object() ? attachment->get_object().if_contains("id") : nullptr;
  if (fileId && fileId->is_string() && isHex(fileId->get_string(), 24)) {
    // Overwrites a "localCopy" member that was stored with the message; without a callback the
    // answer is false.
    message["localCopy"] = localCopy ? localCopy(std::string(fileId->get_string())) : false;
  }
}

Result<json::object> readState(HistoryReadTx& tx, const LocalHistory& history, const LocalHistoryRequest& request) {
  auto state = history.get(tx, asBytes(kHistoryAccountBucket), asBytes(kHistoryStateKey));
  // A failed read, an absent state and a state that is not an object all give the same error.
  if (!state || !*state || !(*state)->is_object()) return fail(errHistoryUnavailable);
  json::object record = std::move((*state)->get_object());
  const json::value* subject = record.if_contains("subject");
  // The stored state must name the requesting account as its "subject"; a missing or non-text one
  // is refused too.
  if (!subject || !subject->is_string() || subject->get_string() != request.activeAccount) {
    return fail(errHistoryUnavailable);
  }
  record["localSession"] = history.session;
  return record;
}

// The sealed record of one message entry, opened with the room box.
Result<json::object> openMessage(const LocalHistory& room, const HistoryEntry& entry) {
  // The entry's key is the associated data, so a value stored under a different message key does
  // not open.
  auto opened = room.box->open(entry.value, entry.key);
  if (!opened) return fail(errHistoryUnavailable);
  boost::system::error_code ec;
  // Messages are kept as the server sent them, nested as deeply as a server event may be.
  json::parse_options options;
  options.max_depth = kServerEventLimits.maxDepth;
  json::value value = json::parse(asText(*opened), ec, {}, options);
  if (ec || !value.is_object()) return fail(errHistoryUnavailable);
  return std::move(value.get_object());
}

Result<json::object> readRoom(HistoryReadTx& tx, const LocalHistory& history, const LocalHistoryRequest& request) {
  json::object result;
  std::optional<Bytes> cursorKey;
  if (request.before.empty()) {
    result["type"] = "history";
    result["room"] = request.room;
  } else {
    // Only a cursor this function handed out: the hex of one message key.
    if (!isLowerHex(request.before, 2 * kMessageKeySize)) return fail(errHistoryUnavailable);
    auto decoded = hexDecode(request.before);
    if (!decoded || !isMessageKey(*decoded)) return fail(errHistoryUnavailable);
    cursorKey = std::move(*decoded);
    result["type"] = "historyPage";
    result["room"] = request.room;
    result["requestedBefore"] = request.before;
  }
  result["messages"] = json::array();  // filled last, in its place among the members

  auto cursor = tx.cursor(history.roomBucket(request.room));
  if (!cursor) return fail(errHistoryUnavailable);
  // A room with no bucket is an empty page without "before", not an error.
  if (!*cursor) return result;

  // Position just past the newest message to read: on the cursor's key or, without one, on the
  // first key after every message key; then walk backwards.
  const Bytes target = cursorKey ? *cursorKey : Bytes{static_cast<std::uint8_t>(kMessagePrefix + 1)};
  // Example: with keys m1, m2, r1 the target 'n' lands on r1 and prev() gives m2; without r1
  // nothing is found and last() gives m2. A cursor of m2 lands on m2 itself, so the page starts at
  // m1 and does not repeat m2.
  auto landed = (*cursor)->seek(target);
  if (!landed) return fail(errHistoryUnavailable);
  auto entry = *landed ? (*cursor)->prev() : (*cursor)->last();

  const LocalHistory room = history.forRoom(request.room);
  std::vector<json::object> collected;
  Bytes oldestKey;
  for (;; entry = (*cursor)->prev()) {
    if (!entry) return fail(errHistoryUnavailable);
    // Cursor and index entries ('c', 'i') sort before 'm', so the first other key means no older
    // message is left.
    if (!*entry || !isMessageKey((*entry)->key)) break;
    // Tested only once a further message is found: a room holding exactly one page gets no
    // "before", while one message more sets it to the oldest key collected.
    if (collected.size() == kLocalPageSize) {
      result["before"] = hexEncode(oldestKey);
      break;
    }
    auto record = openMessage(room, **entry);
    if (!record) return fail(record.error());
    collected.push_back(std::move(*record));
    // Moved out only now, because openMessage needs the key to open the value.
    oldestKey = std::move((*entry)->key);
  }

  json::array messages;
  messages.reserve(collected.size());
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) messages.emplace_back(std::move(*it));
  result["messages"] = std::move(messages);
  return result;
}

}  // namespace

Result<json::object> readLocalHistory(const LocalHistory& history, const LocalHistoryRequest& request,
                                      const LocalCopyCheck& localCopy) {
  if (!history.db || !history.key) return fail(errHistoryUnavailable);
  // State requests skip this check, since their answer is what supplies the session.
  if (!request.room.empty() && request.session != history.session) return fail(errHistoryUnavailable);
  json::object answer;
  auto read = history.db->view([&](HistoryReadTx& tx) -> Result<void> {
    auto record = request.room.empty() ? readState(tx, history, request) : readRoom(tx, history, request);
    if (!record) return fail(record.error());
    answer = std::move(*record);
    return {};
  });
  if (!read) return fail(errHistoryUnavailable);
  // Asked after the transaction, so the attachment cache never runs inside the store's lock.
  if (json::value* messages = answer.if_contains("messages"); messages && messages->is_array()) {
    for (json::value& message : messages->get_array()) markLocalCopy(message.get_object(), localCopy);
  }
  return answer;
}

}  // namespace mervik
