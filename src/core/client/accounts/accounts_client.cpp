// The client's saved accounts: storing changes (merged with other windows' changes when windows
// share the store), the account list for the page, and the profile updates from "state" events.

#include <algorithm>

#include "core/client/accounts/account_merge.hpp"
#include "core/client/accounts/account_window.hpp"
#include "core/client/client.hpp"
#include "util/log.hpp"

namespace mervik {

Result<Service> Client::website() const {
  if (!platform_.Website) return fail("Некорректный адрес сайта Mervik");
  return platform_.Website();
}

Result<void> Client::saveAccountsLocked(const accountStore& after) {
  AccountWindow* window = platform_.Window.get();
  if (window != nullptr) {
    if (auto held = AccountWindow::hold(window, after.Active); !held) return fail(held.error());
    std::optional<accountStore> merged;
    const bool primary = !AccountWindow::Secondary(window);
    auto updated = window->store()->Update(ctx_, [&](const std::string& stored) -> Result<std::string> {
      auto result = mergeAccountChange(accounts_, after, stored, primary);
      if (!result) return fail(result.error());
      merged = std::move(result->accounts);
      return std::move(result->stored);
    });
    if (!updated) return fail(updated.error());
    accounts_ = merged.value_or(after);
    return {};
  }
  if (platform_.StoreToken) {
    auto service = website();
    if (!service) return fail(service.error());
    const std::string text = after.Accounts.empty() ? std::string() : accountStoreJson(after);
    if (auto stored = platform_.StoreToken(service->Origin, text); !stored) return fail(stored.error());
  }
  accounts_ = after;
  return {};
}

Result<void> Client::reloadAccountsLocked() {
  AccountWindow* window = platform_.Window.get();
  if (window == nullptr) return {};
  auto text = window->store()->Read();
  if (!text) return fail(text.error());
  accounts_.Accounts = restoreAccounts(*text).Accounts;
  return {};
}

void Client::keepWindowAccountLocked() { AccountWindow::keep(platform_.Window.get(), accounts_.Active); }

std::vector<AccountInfo> Client::Accounts() {
  std::lock_guard lock(mu_);
  if (auto reloaded = reloadAccountsLocked(); !reloaded) {
    logf("Reading the saved accounts failed: %s", reloaded.error().text().c_str());
  }
  AccountInUseQuery inUse;
  if (auto window = platform_.Window) {
    inUse = [window](const std::string& id) { return window->store()->InUse(id); };
  }
  return accountInfoList(accounts_, locked_, inUse, platform_.Device);
}

std::string Client::ActiveAccountID() const {
  std::lock_guard lock(mu_);
  return accounts_.Active;
}

Result<void> Client::rememberProfileLocked(const std::string& subject, const std::string& name) {
  const std::string active = accounts_.Active;
  auto record = accounts_.Accounts.find(active);
  if (active != kLegacyAccountID) {
    if (subject != active) return {};
    if (record != accounts_.Accounts.end() && record->second.Name == name && !record->second.Expired) return {};
  }
  accountStore next = accounts_;
  savedAccount renamed = record != accounts_.Accounts.end() ? record->second : savedAccount{};
  next.Accounts.erase(active);
  renamed.Name = name;
  renamed.Expired = false;
  next.Accounts[subject] = std::move(renamed);
  next.Active = subject;
  auto saved = saveAccountsLocked(next);
  keepWindowAccountLocked();
  return saved;
}

void Client::rememberAccountAvatarLocked(const std::string& id, const std::string& picture) {
  auto record = accounts_.Accounts.find(id);
  if (id.empty() || id != accounts_.Active || record == accounts_.Accounts.end() || record->second.Avatar == picture) {
    return;
  }
  accountStore next = accounts_;
  next.Accounts[id].Avatar = picture;
  if (auto saved = saveAccountsLocked(next); !saved) {
    logf("Saving the account picture failed: %s", saved.error().text().c_str());
  }
}

}  // namespace mervik
