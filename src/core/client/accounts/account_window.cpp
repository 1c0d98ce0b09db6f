#include "core/client/accounts/account_window.hpp"

#include "core/account/shared_errors.hpp"

namespace mervik {

const Error errAccountNotFound("Аккаунт не найден");

AccountWindow::AccountWindow(std::shared_ptr<WindowStore> store, bool secondary)
    : store_(std::move(store)), secondary_(secondary) {}

AccountWindow::~AccountWindow() { Close(this); }

Result<void> AccountWindow::hold(AccountWindow* window, const std::string& accountId) {
  if (window == nullptr || accountId.empty() || window->holds(accountId)) return {};
  auto release = window->store_->Claim(accountId);
  if (!release) return fail(release.error());
  window->held_.emplace(accountId, std::move(*release));
  return {};
}

void AccountWindow::keep(AccountWindow* window, const std::string& accountId) {
  if (window == nullptr) return;
  for (auto it = window->held_.begin(); it != window->held_.end();) {
    if (it->first == accountId) {
      ++it;
      continue;
    }
    // Forget the claim before releasing it, so the map never names a released claim.
    ReleaseClaim release = std::move(it->second);
    it = window->held_.erase(it);
    if (release) release();
  }
}

void AccountWindow::Close(AccountWindow* window) { keep(window, ""); }

bool AccountWindow::Secondary(const AccountWindow* window) { return window != nullptr && window->secondary_; }

Result<std::shared_ptr<AccountWindow>> PrepareAccountWindow(std::shared_ptr<WindowStore> store,
                                                            const std::string& accountId, bool secondary,
                                                            bool restart) {
  if (!store) return fail("no account window store");
  const bool accountWindow = secondary && !restart;
  const bool normalStart = !secondary && !restart;
  auto window = std::make_shared<AccountWindow>(std::move(store), secondary);

  auto first = window->store_->Read();
  if (!first) return fail(first.error());
  std::string target = normalStart ? restoreAccounts(*first).Active : accountId;

  if (auto held = AccountWindow::hold(window.get(), target); !held) {
    if (accountWindow || !is(held.error(), errAccountInUse)) return fail(held.error());
    // Another window shows the target: this one opens without an account, and a normal start
    // leaves the choice of the next normal start to that window.
    if (normalStart) window->secondary_ = true;
    target.clear();
  }

  // Read again after claiming: another window may have changed the accounts meanwhile, and
  // from now on this window's claim keeps the others off its account.
  auto second = window->store_->Read();
  if (!second) {
    AccountWindow::Close(window.get());
    return fail(second.error());
  }
  window->initial_ = restoreAccounts(*second);

  if (!target.empty() && !window->initial_.Accounts.contains(target)) {
    AccountWindow::Close(window.get());
    if (accountWindow) return fail(errAccountNotFound);
    target.clear();
  }
  window->initial_.Active = target;
  return window;
}

}  // namespace mervik
