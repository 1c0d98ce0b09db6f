#pragma once
// Merging one window's change of its saved accounts into the store that all windows share, so
// that a window never overwrites a record another window changed since it last read the store.

#include <string>

#include "core/client/accounts/accounts.hpp"
#include "util/result.hpp"

namespace mervik {

// The change conflicts with what other windows stored meanwhile.
extern const Error errAccountsChanged;  // "Список аккаунтов изменился. Выберите аккаунт ещё раз"

struct MergedAccounts {
  // The client's accounts after the change: the requested active id and the merged records
  // (records other windows changed are taken over).
  accountStore accounts;
  // The text to store; "" when no account is left (the stored value is removed).
  std::string stored;
};

// Merges the change from `before` (the client's accounts) to `after` (the requested records and
// active id) into `stored` (the stored text, read under the shared lock). Every record that the
// change removes, adds or alters must still be stored as `before` has it (a missing record
// counts as an empty one), and the requested active id must be stored; otherwise this fails
// with errAccountsChanged. The stored active id changes only when `primary` and the requested
// active id differs from `before`'s. Pure function.
[[nodiscard]] Result<MergedAccounts> mergeAccountChange(const accountStore& before, const accountStore& after,
                                                        const std::string& stored, bool primary);

}  // namespace mervik
