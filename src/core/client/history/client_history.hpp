#pragma once
// ClientHistory: the client's side of the local history. It holds the open history of the active
// account (at most one), the PIN proof of an offline unlock that waits for the website, the chat
// of an ongoing call (never mirrored) and whether the page has had its one warning about a failed
// write; all of them are forgotten together when the history closes.
//
// Threads: guarded by the client lock, like the accounts it works for; every operation expects it
// held ("Locked"), the plain accessors too.

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/accounts/accounts.hpp"
#include "core/client/history/local_history.hpp"
#include "core/client/platform.hpp"
#include "util/context.hpp"
#include "util/crypto/secure_memory.hpp"
#include "util/result.hpp"

namespace mervik {

class ClientHistory {
 public:
  // The active account as opening its history sees it: its id, its saved record, and how to store
  // that record when a fresh history key was generated for it. Saving replaces the client's
  // accounts, so `record` is not looked at after `save` has run.
  struct Account {
    std::string id;
    const savedAccount& record;
    std::function<Result<void>(const savedAccount&)> save;
  };

  // `platform`, `ctx` and the client that owns this outlive it; `pinIterations` are the PBKDF2
  // rounds wrapping the history key.
  ClientHistory(const Platform& platform, std::uint32_t pinIterations, const Context& ctx);

  // The history of `account`, unlocked with an empty PIN and opened when needed; the only way to
  // the store. `create` is true when writing (the directory and file may be made and a missing key
  // generated and saved at once), false when reading.
  [[nodiscard]] Result<LocalHistory> openLocked(const Account& account, bool create);
  // The history to install once the server accepts `pin` (empty: removed) for `account`, with
  // `record.HistoryKey` rewrapped under it; nullopt when the history is switched off.
  [[nodiscard]] Result<std::optional<LocalHistory>> preparePINLocked(const std::string& account, std::string_view pin,
                                                                     savedAccount& record);
  // Makes a history from preparePINLocked the open one; nullopt leaves everything as it is.
  void installLocked(std::optional<LocalHistory> prepared);
  // Forgets a history from preparePINLocked whose change was refused: its key is wiped unless it
  // is the open history's own.
  void discardLocked(std::optional<LocalHistory>& prepared) const;
  // Closes the store, wipes the key and forgets the pending proof, the call's chat and the warning.
  void closeLocked();

  // After an offline unlock: a fresh history with `key` (none: made when first needed) and the PIN
  // proof the website gets at the next connection.
  void unlockOfflineLocked(std::optional<SecretBytes> key, std::string pendingProof);
  const std::string& pendingProof() const { return pendingProof_; }
  void clearPendingProofLocked() { pendingProof_.clear(); }

  // The history in use, if any; its file may not be open yet.
  const std::optional<LocalHistory>& current() const { return history_; }

  // Whether `event` of type `type` may be mirrored for `activeAccount`; a "state" event records
  // the chat of a call, which is then refused.
  bool admitLocked(std::string_view type, const boost::json::object& event, std::string_view activeAccount);
  // Counts a failed write: true only for the first since the history was opened, when the page
  // gets its one warning.
  bool warnOnceLocked();

 private:
  const Platform& platform_;
  const std::uint32_t pinIterations_;
  const Context& ctx_;

  std::optional<LocalHistory> history_;
  std::string pendingProof_;
  std::string temporaryChat_;
  bool warned_ = false;
};

}  // namespace mervik
