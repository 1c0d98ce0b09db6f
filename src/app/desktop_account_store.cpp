/*
 * Derives lock names by hashing and uses them in two ways: one lock per account, held while a
 * window claims it, and one store lock around each read-change-write of the accounts text. The
 * functions at the end gather the locks, token store and user id, then hand a finished store to
 * PrepareAccountWindow.
 */
#include "app/desktop_account_store.hpp"

#include <unistd.h>

#include "core/account/shared_errors.hpp"
#include "platform/linux/named_locks.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {

namespace {

std::string sha256Hex(std::string_view text) { return hexEncode(sha256(asBytes(text))); }

}  // namespace

std::string accountObjectPrefix(std::string_view userId, std::string_view origin) {
  std::string identity;
  identity.reserve(userId.size() + 1 + origin.size());
  identity.append(userId);
  // The zero byte marks where the user id ends; without it, user "1" with origin "23" and user
  // "12" with origin "3" would hash the same text.
  identity.push_back('\0');
  identity.append(origin);
  return "Mervik-" + sha256Hex(identity) + "-";
}

// Hashing turns a key of any length or characters, slashes included, into plain hex of fixed
// length.
std::string accountObjectName(std::string_view prefix, std::string_view key) {
  return std::string(prefix) + sha256Hex(key);
}

std::string currentUserId() { return std::to_string(::geteuid()); }

desktopAccountStore::desktopAccountStore(std::string origin, std::string prefix, std::shared_ptr<NamedLocks> locks,
                                         std::shared_ptr<TokenStore> tokens)
    : origin_(std::move(origin)), prefix_(std::move(prefix)), locks_(std::move(locks)), tokens_(std::move(tokens)) {}

Result<ReleaseClaim> desktopAccountStore::Claim(const std::string& accountId) {
  // The "window:" part keeps an account whose id is "store" from sharing the store lock's name.
  auto claim = locks_->claim(accountObjectName(prefix_, "window:" + accountId));
  if (!claim) {
    if (is(claim.error(), errLockHeld)) return fail(errAccountInUse);
    return fail(claim.error());
  }
  // The release operation is copied around; every copy frees the one lock, and only once.
  auto held = std::make_shared<HeldLock>(std::move(*claim));
  return ReleaseClaim([held] { held->release(); });
}

bool desktopAccountStore::InUse(const std::string& accountId) {
  return locks_->inUse(accountObjectName(prefix_, "window:" + accountId));
}

// Takes no store lock, so the text may be outdated by the time it is used; changes belong in
// Update, which reads again.
Result<std::string> desktopAccountStore::Read() { return tokens_->readToken(origin_); }

Result<void> desktopAccountStore::Update(const Context& ctx, const StoreChange& change) {
  // The guard lives until return, covering read, change and write. Otherwise two processes could
  // start from the same text and the later write would drop the earlier one's change.
  auto guard = locks_->lock(ctx, accountObjectName(prefix_, "store"));
  if (!guard) return fail(guard.error());
  auto current = tokens_->readToken(origin_);
  if (!current) return fail(current.error());
  auto next = change(*current);
  if (!next) return fail(next.error());
  // Unchanged text skips the write, and a failed change has already returned with the stored text
  // untouched.
  if (*next == *current) return {};
  return tokens_->storeToken(origin_, *next);
}

Result<DesktopWindowDeps> desktopWindowDeps(const Folders& folders, std::shared_ptr<TokenStore> tokens) {
  auto folder = namedLocksFolder(folders);
  if (!folder) return fail(folder.error());
  auto locks = linuxNamedLocks(*folder);
  if (!locks) return fail(locks.error());
  DesktopWindowDeps deps;
  deps.locks = std::move(*locks);
  deps.tokens = std::move(tokens);
  deps.userId = currentUserId();
  return deps;
}

Result<std::shared_ptr<AccountWindow>> prepareDesktopWindowSelection(const std::string& origin,
                                                                     const std::string& accountId, bool secondary,
                                                                     bool restart, const DesktopWindowDeps& deps) {
  if (origin.empty()) return fail("no website origin for the saved accounts");
  // The store dereferences both pointers unchecked, so null ones are refused here.
  if (!deps.locks || !deps.tokens || deps.userId.empty()) return fail("account window store is not set up");
  auto store = std::make_shared<desktopAccountStore>(origin, accountObjectPrefix(deps.userId, origin), deps.locks,
                                                     deps.tokens);
  return PrepareAccountWindow(std::move(store), accountId, secondary, restart);
}

}  // namespace mervik
