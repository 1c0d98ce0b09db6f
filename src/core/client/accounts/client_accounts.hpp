#pragma once
// ClientAccounts: the client's side of the saved accounts. It holds this window's copy of the
// accounts with the active one, whether the client is locked (a protected active account waiting
// for its PIN), the access token of an unlocked protected account, the version of those
// authorisation decisions, and the sign-in in progress; and it stores account changes, merged
// with other windows' changes when windows share the store.
//
// Threads: guarded by the client lock; every operation expects it held ("Locked"), the plain
// accessors too, except website().

#include <cstdint>
#include <optional>
#include <string>

#include "core/account/service.hpp"
#include "core/client/accounts/accounts.hpp"
#include "core/client/accounts/offline_attempts.hpp"
#include "core/client/platform.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

class ClientAccounts {
 public:
  // `platform`, `ctx` and the client that owns this outlive it.
  ClientAccounts(const Platform& platform, const Context& ctx);

  // Takes over `store` when the client is made: a protected active account, and on a mobile host
  // one with a local PIN, starts locked.
  void restoreLocked(accountStore store);

  const accountStore& store() const { return store_; }
  // The saved record of the active account; null when none is active.
  const savedAccount* activeRecord() const;

  bool locked() const { return locked_; }
  void setLocked(bool locked) { locked_ = locked; }
  // The access token of the unlocked protected active account; "" otherwise.
  const std::string& access() const { return access_; }
  void setAccess(std::string access) { access_ = std::move(access); }
  // The credential of the active account for the chat server and the website: the access token
  // of a protected one, else its stored token; "" without an active account.
  std::string credential() const;

  // Changes with every sign-out, lock, unlock and switch: a connection or unlock begun under an
  // older version must not install its result.
  std::uint64_t authVersion() const { return authVersion_; }
  void newAuthVersionLocked() { ++authVersion_; }

  // The website of the platform; fails when the platform has none or its origin is invalid.
  [[nodiscard]] Result<Service> website() const;
  // Makes `after` (a changed copy of store()) the accounts and stores it: merged into the shared
  // store with a window selection, else through Platform::StoreToken.
  [[nodiscard]] Result<void> saveLocked(const accountStore& after);
  // Makes `after` the accounts without storing it (a change that took effect though its save failed).
  void keepUnsavedLocked(accountStore after) { store_ = std::move(after); }
  // Re-reads the shared store's records (the active id stays); nothing without a window.
  [[nodiscard]] Result<void> reloadLocked();
  // Releases this window's claims on every account but the active one.
  void keepWindowAccountLocked();
  // Renames the active account from a "state" event (and gives the old "_legacy" account its id).
  [[nodiscard]] Result<void> rememberProfileLocked(const std::string& subject, const std::string& name);
  // Saves `picture` (standard Base64 JPEG, "" clears) as the avatar of the active account `id`.
  void rememberAvatarLocked(const std::string& id, const std::string& picture);
  // The file of the offline attempt counters shared by the user's windows.
  [[nodiscard]] Result<OfflineAttempts> offlineAttemptsLocked() const;

  // At most one sign-in runs: beginning one cancels the one in progress.
  void beginLoginLocked(Context login);
  // Forgets the sign-in in progress without cancelling it (it has ended).
  void endLoginLocked() { login_.reset(); }
  // Cancels the sign-in in progress and forgets its cancel action.
  void cancelLoginLocked();

 private:
  const Platform& platform_;
  const Context& ctx_;

  accountStore store_;
  bool locked_ = false;
  std::string access_;
  std::uint64_t authVersion_ = 0;
  std::optional<Context> login_;
};

}  // namespace mervik
