#pragma once
// The desktop's window store: account claims and the store lock are named locks shared by all
// processes of the user, and the accounts text is the token store's value for the website
// origin.

#include <memory>
#include <string>
#include <string_view>

#include "app/token_store.hpp"
#include "core/client/accounts/account_window.hpp"
#include "platform/folders.hpp"
#include "platform/named_locks.hpp"

namespace mervik {

// "Mervik-" + hex SHA-256 of (user id, one zero byte, origin) + "-": the start of the names of
// one user's and one origin's locks. The user id is the numeric uid as decimal text.
std::string accountObjectPrefix(std::string_view userId, std::string_view origin);
// The lock name for `key` ("window:" + account id, or "store"): prefix + hex SHA-256 of key.
std::string accountObjectName(std::string_view prefix, std::string_view key);
// This process's user id as decimal text (the effective uid).
std::string currentUserId();

// WindowStore over named locks and the token store, for one website origin. Thread-safe; any
// number of these objects, in any processes of the user, may share the same locks and store.
class desktopAccountStore final : public WindowStore {
 public:
  desktopAccountStore(std::string origin, std::string prefix, std::shared_ptr<NamedLocks> locks,
                      std::shared_ptr<TokenStore> tokens);

  const std::string& origin() const { return origin_; }
  const std::string& prefix() const { return prefix_; }

  // The claim is a lock held open until released (or the process ends).
  [[nodiscard]] Result<ReleaseClaim> Claim(const std::string& accountId) override;
  // A failed probe answers no (the lock layer does not tell failures apart from free names).
  bool InUse(const std::string& accountId) override;
  [[nodiscard]] Result<std::string> Read() override;
  [[nodiscard]] Result<void> Update(const Context& ctx, const StoreChange& change) override;

 private:
  std::string origin_;
  std::string prefix_;
  std::shared_ptr<NamedLocks> locks_;
  std::shared_ptr<TokenStore> tokens_;
};

// What the desktop window selection is built from (tests inject their own).
struct DesktopWindowDeps {
  std::shared_ptr<NamedLocks> locks;
  std::shared_ptr<TokenStore> tokens;
  std::string userId;  // see accountObjectPrefix
};

// The deps of this user: named locks in the user's lock folder, `tokens`, the effective uid.
[[nodiscard]] Result<DesktopWindowDeps> desktopWindowDeps(const Folders& folders, std::shared_ptr<TokenStore> tokens);

// The window selection of this process at start for the website `origin` (PrepareAccountWindow
// over a desktopAccountStore). Fails for an empty origin or incomplete deps.
[[nodiscard]] Result<std::shared_ptr<AccountWindow>> prepareDesktopWindowSelection(const std::string& origin,
                                                                                   const std::string& accountId,
                                                                                   bool secondary, bool restart,
                                                                                   const DesktopWindowDeps& deps);

}  // namespace mervik
