#pragma once
// The reading side of the local history: the records the page gets from the bound method
// LocalHistory while offline, shaped like the server's own "state", "history" and "historyPage"
// events so the page renders them with the same code.
//
// Threads: runs under the Client's mutex, like the LocalHistory it reads.

#include <boost/json/object.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/client/history/local_history.hpp"
#include "util/result.hpp"

namespace mervik {

// Messages per local page.
inline constexpr std::size_t kLocalPageSize = 50;

// Whether the attachment cache holds the file `fileId` (24 hexadecimal characters) in plain or
// encrypted form.
using LocalCopyCheck = std::function<bool(const std::string& fileId)>;

// One request of the page.
struct LocalHistoryRequest {
  std::string_view activeAccount;  // the active account's identifier
  std::string_view session;        // the token the page got as "localSession"; ignored for the state
  std::string_view room;           // empty for the offline state
  std::string_view before;         // empty for the newest page, else a "before" this function gave
};

// The answer to `request` from `history`'s open store, in one read transaction:
// - room empty: the stored offline state of the active account with "localSession" added;
// - room set: {"type": "history", "room", "messages"} with the newest messages, or, with before
//   set, {"type": "historyPage", "room", "requestedBefore", "messages"} with the messages older
//   than that cursor; at most kLocalPageSize, oldest first, and "before" (34 lowercase hex
//   characters) while older ones remain. A message with an attachment carries "localCopy" from
//   `localCopy` (false when it is empty).
// Every failure (no store, wrong session, no or another account's state, a malformed cursor, a
// record that does not open) is errHistoryUnavailable; nothing is written.
[[nodiscard]] Result<boost::json::object> readLocalHistory(const LocalHistory& history, const LocalHistoryRequest& request,
                                                           const LocalCopyCheck& localCopy);

}  // namespace mervik
