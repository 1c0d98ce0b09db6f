#pragma once
// Account windows: each window process claims the account it shows, so an account is open in
// at most one window at a time, and all windows of one user and website share one stored
// account list. The core knows only the WindowStore interface; the desktop implements it.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/client/accounts/accounts.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

// The window is an account window and its account is not saved.
extern const Error errAccountNotFound;  // "Аккаунт не найден"

// Ends one claim made by WindowStore::Claim; calling it again does nothing. Calls of one
// release operation must not overlap (the client makes them under its lock).
using ReleaseClaim = std::function<void()>;

// The edit WindowStore::Update applies: the stored text in, the text to store out ("" removes
// the stored accounts). A failure leaves the store as it was.
using StoreChange = std::function<Result<std::string>(const std::string& stored)>;

// The accounts shared by the windows of one user and website, and the claims on them. The
// client calls in with its lock held, from any thread.
class WindowStore {
 public:
  virtual ~WindowStore() = default;

  // Claims `accountId` for this process until the answered operation runs or the process ends;
  // fails with errAccountInUse when another holder has it.
  [[nodiscard]] virtual Result<ReleaseClaim> Claim(const std::string& accountId) = 0;
  // Whether some process (this one included) holds a claim on `accountId` now.
  virtual bool InUse(const std::string& accountId) = 0;
  // The stored accounts text; "" when nothing is stored.
  [[nodiscard]] virtual Result<std::string> Read() = 0;
  // Under a lock shared by all processes: reads the stored text, applies `change`, and writes
  // the result when it differs from what was read. The change's failure is the result (nothing
  // written). Waits for the lock until `ctx` ends, which fails with ctx's error.
  [[nodiscard]] virtual Result<void> Update(const Context& ctx, const StoreChange& change) = 0;
};

// The account selection of one window process: its store, the accounts as read at start (with
// the active id the window starts with), whether it is secondary, and its claims.
//
// Not thread-safe: the claims are touched only under the client lock (or before any client
// exists). The static operations accept an absent window (nullptr) and then do nothing.
// Destroying the selection releases the claims it still holds.
class AccountWindow {
 public:
  AccountWindow(std::shared_ptr<WindowStore> store, bool secondary);
  ~AccountWindow();
  AccountWindow(const AccountWindow&) = delete;
  AccountWindow& operator=(const AccountWindow&) = delete;

  const std::shared_ptr<WindowStore>& store() const { return store_; }
  // The accounts as read at start; its Active is the account this window starts with ("" none).
  const accountStore& initial() const { return initial_; }
  // Whether this window holds a claim on `accountId`.
  bool holds(const std::string& accountId) const { return held_.contains(accountId); }

  // Claims `accountId` unless the window is absent, the id is empty or already held; the
  // store's failure (errAccountInUse when another window has it) is the result.
  [[nodiscard]] static Result<void> hold(AccountWindow* window, const std::string& accountId);
  // Releases every claim except the one on `accountId` ("" releases all).
  static void keep(AccountWindow* window, const std::string& accountId);
  // Releases every claim.
  static void Close(AccountWindow* window);
  // True for a secondary window: it does not decide which account the next normal start opens.
  // An absent window is not secondary.
  static bool Secondary(const AccountWindow* window);

 private:
  friend Result<std::shared_ptr<AccountWindow>> PrepareAccountWindow(std::shared_ptr<WindowStore> store,
                                                                      const std::string& accountId,
                                                                      bool secondary, bool restart);

  std::shared_ptr<WindowStore> store_;
  accountStore initial_;
  bool secondary_;
  std::map<std::string, ReleaseClaim> held_;
};

// Prepares the selection of a window process at start, before any client exists. The target
// is `accountId` for an account window (`secondary`) or a restart after an update, else the
// stored active id. When the target is claimed elsewhere, an account window fails with
// errAccountInUse; a normal start becomes secondary and, like a restart, starts with no active
// account. When the target is not saved, an account window fails with errAccountNotFound and
// the others start with no active account. Store read failures are the result.
[[nodiscard]] Result<std::shared_ptr<AccountWindow>> PrepareAccountWindow(std::shared_ptr<WindowStore> store,
                                                                          const std::string& accountId,
                                                                          bool secondary, bool restart);

}  // namespace mervik
