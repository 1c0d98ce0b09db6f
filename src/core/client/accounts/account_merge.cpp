/*
 * Performs a three-way merge: the difference between two snapshots is replayed on a working copy
 * parsed from the stored text. Removals come first, then additions and alterations, then the check
 * of the active id. The first conflict returns an error and drops the working copy, so a partly
 * applied change never gets out.
 */
#include "core/client/accounts/account_merge.hpp"

namespace mervik {

const Error errAccountsChanged("Список аккаунтов изменился. Выберите аккаунт ещё раз");

namespace {

using AccountMap = std::map<std::string, savedAccount>;

// The reference points into the map or at the shared empty record, so it must not be used after
// its entry is erased.
const savedAccount& recordOf(const AccountMap& accounts, const std::string& id) {
  static const savedAccount kNone;
  auto it = accounts.find(id);
  return it == accounts.end() ? kNone : it->second;
}

}  // namespace

Result<MergedAccounts> mergeAccountChange(const accountStore& before, const accountStore& after,
                                          const std::string& stored, bool primary) {
  accountStore current = restoreAccounts(stored);

  for (const auto& [id, record] : before.Accounts) {
    if (after.Accounts.contains(id)) continue;
    if (recordOf(current.Accounts, id) != record) return fail(errAccountsChanged);
    current.Accounts.erase(id);
  }
  for (const auto& [id, record] : after.Accounts) {
    const savedAccount& old = recordOf(before.Accounts, id);
    if (record == old) continue;
    // For an added id the old record is the empty one, so a filled record stored under that id
    // meanwhile is a conflict, even if it equals the new one.
    if (recordOf(current.Accounts, id) != old) return fail(errAccountsChanged);
    current.Accounts[id] = record;
  }
  // Checked after the edits, so an account added by this same change can become active.
  if (!after.Active.empty() && !current.Accounts.contains(after.Active)) return fail(errAccountsChanged);

  // A secondary window never decides what the next normal start opens, and a window that kept
  // its choice must not undo the choice another window stored meanwhile.
  std::string active = primary && after.Active != before.Active ? after.Active : current.Active;

  MergedAccounts out;
  if (!current.Accounts.empty()) {
    accountStore toStore;
    // If a secondary window removes the account stored as active, the kept id has no record left
    // and is cleared here.
    toStore.Active = current.Accounts.contains(active) ? active : "";
    toStore.Accounts = current.Accounts;
    out.stored = accountStoreJson(toStore);
  }
  out.accounts.Active = after.Active;
  out.accounts.Accounts = std::move(current.Accounts);
  return out;
}

}  // namespace mervik
