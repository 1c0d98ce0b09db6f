// The client's saved accounts: storing changes (merged with other windows' changes when windows
// share the store), the profile updates from "state" events, and the sign-in in progress.

#include "core/client/accounts/client_accounts.hpp"

#include "core/client/accounts/account_info.hpp"
#include "core/client/accounts/account_merge.hpp"
#include "core/client/accounts/account_window.hpp"
#include "util/log.hpp"

namespace mervik {

ClientAccounts::ClientAccounts(const Platform& platform, const Context& ctx) : platform_(platform), ctx_(ctx) {}

// Runs before any unlock, so access_ is still empty here. With no active record locked_ keeps its
// initial false.
void ClientAccounts::restoreLocked(accountStore store) {
  store_ = std::move(store);
  if (const savedAccount* record = activeRecord()) {
    // A LocalPIN member that holds JSON null counts as no PIN, so presence alone must not lock the
    // client.
    const bool localPIN = record->LocalPIN && !record->LocalPIN->is_null();
    locked_ = record->Protected || (platform_.Device == kMobileDevice && localPIN);
  }
}

// The pointer leads into store_, so it dangles once saveLocked, reloadLocked or keepUnsavedLocked
// replaces the accounts; copy the record first if it is needed afterwards.
const savedAccount* ClientAccounts::activeRecord() const {
  auto active = store_.Accounts.find(store_.Active);
  return active != store_.Accounts.end() ? &active->second : nullptr;
}

// A protected record never yields its stored token here: until setAccess has been given a token,
// the result is empty.
std::string ClientAccounts::credential() const {
  const savedAccount* record = activeRecord();
  if (record == nullptr) return {};
  return record->Protected ? access_ : record->Token;
}

Result<Service> ClientAccounts::website() const {
  if (!platform_.Website) return fail("Некорректный адрес сайта Mervik");
  return platform_.Website();
}

// store_ changes only after storing has succeeded, so on failure the old accounts stay in force.
// Callers therefore edit a copy and pass it as `after`.
Result<void> ClientAccounts::saveLocked(const accountStore& after) {
  AccountWindow* window = platform_.Window.get();
  if (window != nullptr) {
    if (auto held = AccountWindow::hold(window, after.Active); !held) return fail(held.error());
    std::optional<accountStore> merged;
    const bool primary = !AccountWindow::Secondary(window);
    auto updated = window->store()->Update(ctx_, [&](const std::string& stored) -> Result<std::string> {
      // The merge compares store_, the state before the change, with `after` and the text now in
      // the shared store, so store_ must stay untouched until the update has succeeded.
      auto result = mergeAccountChange(store_, after, stored, primary);
      if (!result) return fail(result.error());
      merged = std::move(result->accounts);
      return std::move(result->stored);
    });
    if (!updated) return fail(updated.error());
    // The merged accounts may hold other windows' changes, so store_ can differ from `after` once
    // this returns.
    store_ = merged.value_or(after);
    return {};
  }
  if (platform_.StoreToken) {
    auto service = website();
    if (!service) return fail(service.error());
    // No accounts are stored as an empty text, not as the JSON of an empty store.
    const std::string text = after.Accounts.empty() ? std::string() : accountStoreJson(after);
    if (auto stored = platform_.StoreToken(service->Origin, text); !stored) return fail(stored.error());
  }
  store_ = after;
  return {};
}

Result<void> ClientAccounts::reloadLocked() {
  AccountWindow* window = platform_.Window.get();
  if (window == nullptr) return {};
  auto text = window->store()->Read();
  if (!text) return fail(text.error());
  // Only the records are replaced. If another window removed this window's active account, the
  // active id stays without a record and activeRecord() returns null.
  store_.Accounts = restoreAccounts(*text).Accounts;
  return {};
}

void ClientAccounts::keepWindowAccountLocked() { AccountWindow::keep(platform_.Window.get(), store_.Active); }

// For a legacy active account the record moves to the key `subject`; otherwise an event about
// another account is ignored, and one that brings neither a new name nor an end of expiry costs no
// write.
Result<void> ClientAccounts::rememberProfileLocked(const std::string& subject, const std::string& name) {
  const std::string active = store_.Active;
  auto record = store_.Accounts.find(active);
  if (active != kLegacyAccountID) {
    if (subject != active) return {};
    if (record != store_.Accounts.end() && record->second.Name == name && !record->second.Expired) return {};
  }
  accountStore next = store_;
  savedAccount renamed = record != store_.Accounts.end() ? record->second : savedAccount{};
  next.Accounts.erase(active);
  renamed.Name = name;
  renamed.Expired = false;
  next.Accounts[subject] = std::move(renamed);
  next.Active = subject;
  auto saved = saveLocked(next);
  // Runs after a failed save too: store_.Active is then still the old id, so a claim just taken on
  // `subject` is released again.
  keepWindowAccountLocked();
  return saved;
}

void ClientAccounts::rememberAvatarLocked(const std::string& id, const std::string& picture) {
  auto record = store_.Accounts.find(id);
  if (id.empty() || id != store_.Active || record == store_.Accounts.end() || record->second.Avatar == picture) {
    return;
  }
  accountStore next = store_;
  next.Accounts[id].Avatar = picture;
  if (auto saved = saveLocked(next); !saved) {
    // Only logged: store_ keeps the old picture, so a later call with the same one tries again.
    logf("Saving the account picture failed: %s", saved.error().text().c_str());
  }
}

Result<OfflineAttempts> ClientAccounts::offlineAttemptsLocked() const {
  auto file = offlineAttemptsFile(platform_.DataDir);
  if (!file) return fail(file.error());
  return OfflineAttempts(std::move(*file));
}

void ClientAccounts::beginLoginLocked(Context login) {
  // Cancel first, since the assignment would drop the only handle kept to the previous sign-in.
  // That sign-in finds its context done and returns before endLoginLocked, so it cannot forget its
  // successor.
  cancelLoginLocked();
  login_ = std::move(login);
}

void ClientAccounts::cancelLoginLocked() {
  if (!login_) return;
  login_->cancel();
  login_.reset();
}

}  // namespace mervik
