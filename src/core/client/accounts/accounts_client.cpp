// The client's saved accounts for the page: the account list and the active account.

#include "core/client/accounts/account_window.hpp"
#include "core/client/client.hpp"
#include "util/log.hpp"

namespace mervik {

std::vector<AccountInfo> Client::Accounts() {
  std::lock_guard lock(mu_);
  if (auto reloaded = accounts_.reloadLocked(); !reloaded) {
    logf("Reading the saved accounts failed: %s", reloaded.error().text().c_str());
  }
  AccountInUseQuery inUse;
  if (auto window = platform_.Window) {
    inUse = [window](const std::string& id) { return window->store()->InUse(id); };
  }
  return accountInfoList(accounts_.store(), accounts_.locked(), inUse, platform_.Device);
}

std::string Client::ActiveAccountID() const {
  std::lock_guard lock(mu_);
  return accounts_.store().Active;
}

}  // namespace mervik
