/*
 * Checks how a change made against one window's copy of the accounts is merged with a shared text
 * that other windows may have rewritten meanwhile. The tests pass mergeAccountChange the accounts
 * before and after the change, the current shared text and a primary flag, then look at its two
 * results: the text to store and the accounts the window goes on with. Stored text is built with
 * accountStoreJson and can be read back with restoreAccounts, so expectations can compare parsed
 * stores. Conflicting edits must fail with errAccountsChanged.
 */
#include "core/client/accounts/account_merge.hpp"

#include <gtest/gtest.h>

namespace mervik {
namespace {

// The default token is the same for all records built here, so two of them differ only in name
// unless a test passes its own token.
savedAccount account(const std::string& name, const std::string& token = "token") {
  savedAccount a;
  a.Name = name;
  a.Token = token;
  return a;
}

accountStore storeOf(const std::string& active, std::map<std::string, savedAccount> accounts) {
  accountStore s;
  s.Active = active;
  s.Accounts = std::move(accounts);
  return s;
}

// One window: its accounts in memory, saving a changed copy through the merge against the
// shared text, as the client does under the shared lock.
struct Window {
  // The base that the next change is compared with. It moves forward only after a successful
  // merge, so it can lag behind the shared text.
  accountStore accounts;
  bool primary = true;

  // Returns before both assignments when the merge fails, so a conflict leaves the shared text and
  // the window's accounts as they were. On success both advance together, and the merged accounts
  // become the base of the next save.
  Result<void> save(std::string& shared, const accountStore& after) {
    auto merged = mergeAccountChange(accounts, after, shared, primary);
    if (!merged) return fail(merged.error());
    accounts = merged->accounts;
    shared = merged->stored;
    return {};
  }
};

TEST(AccountMerge, FailureText) {
  EXPECT_EQ(errAccountsChanged.text(), "Список аккаунтов изменился. Выберите аккаунт ещё раз");
}

TEST(AccountMerge, TwoWindowsRacingKeepBothChanges) {
  const accountStore start = storeOf("x", {{"x", account("X")}});
  std::string shared = accountStoreJson(start);
  // Both windows copy start, so a save through a leaves b with the old base, which is the stale
  // state this race needs.
  Window a{start}, b{start};

  // Both read the same store; A adds y, then B (which never saw y) adds z and renames x.
  accountStore aAfter = a.accounts;
  aAfter.Accounts["y"] = account("Y");
  ASSERT_TRUE(a.save(shared, aAfter));

  // y is missing from b's base too, so its absence here is not a removal. Only the added z and the
  // renamed x count as b's change, and y has to survive from the shared text.
  accountStore bAfter = b.accounts;
  bAfter.Accounts["z"] = account("Z");
  bAfter.Accounts["x"].Name = "X renamed";
  ASSERT_TRUE(b.save(shared, bAfter));

  accountStore stored = restoreAccounts(shared);
  EXPECT_EQ(stored.Active, "x");
  EXPECT_EQ(stored.Accounts, (std::map<std::string, savedAccount>{
                                 {"x", account("X renamed")}, {"y", account("Y")}, {"z", account("Z")}}));
  // B takes over A's record, and its own active id stays what it asked for.
  EXPECT_EQ(b.accounts.Accounts, stored.Accounts);
  EXPECT_EQ(b.accounts.Active, "x");
}

TEST(AccountMerge, ConflictsFailAndWriteNothing) {
  const accountStore start = storeOf("x", {{"x", account("X")}, {"y", account("Y")}});
  const std::string startText = accountStoreJson(start);

  // What another window stored meanwhile.
  accountStore renamedX = start;
  renamedX.Accounts["x"].Name = "renamed elsewhere";
  accountStore removedY = start;
  removedY.Accounts.erase("y");
  accountStore addedW = start;
  addedW.Accounts["w"] = account("W from elsewhere");

  // What this window asks for.
  accountStore removeX = start;
  removeX.Accounts.erase("x");
  removeX.Active = "y";
  accountStore changeX = start;
  // The other window changed Name and this one changes Expired. A conflict is expected although
  // the fields differ, so merging a record field by field would break this rule.
  changeX.Accounts["x"].Expired = true;
  accountStore switchToY = start;
  switchToY.Active = "y";
  accountStore addW = start;
  // Both windows add w with different names, and neither record may silently replace the other.
  addW.Accounts["w"] = account("W from here");

  struct Case {
    const char* label;
    const accountStore& stored;
    const accountStore& after;
  };
  const Case cases[] = {
      {"removal of a record renamed elsewhere", renamedX, removeX},
      {"change of a record renamed elsewhere", renamedX, changeX},
      {"requested active removed elsewhere", removedY, switchToY},
      {"addition of an id added elsewhere", addedW, addW},
  };
  for (const auto& c : cases) {
    // The primary flag is true, so even the window whose choice decides the stored active id
    // cannot push a conflicting change through.
    auto merged = mergeAccountChange(start, c.after, accountStoreJson(c.stored), true);
    ASSERT_FALSE(merged) << c.label;
    EXPECT_TRUE(is(merged.error(), errAccountsChanged)) << c.label;
  }
  // The same changes against an unchanged store succeed.
  for (const auto* after : {&removeX, &changeX, &switchToY, &addW}) {
    // Success here shows that the failures above come from the other window's edits and not from
    // the requests themselves.
    EXPECT_TRUE(mergeAccountChange(start, *after, startText, true));
  }
}

TEST(AccountMerge, RemovalAfterAnotherWindowsRenameFails) {
  const accountStore start = storeOf("x", {{"x", account("X")}, {"y", account("Y")}});
  std::string shared = accountStoreJson(start);
  Window a{start}, b{start};

  accountStore bAfter = b.accounts;
  bAfter.Accounts["x"].Name = "X new name";
  ASSERT_TRUE(b.save(shared, bAfter));
  const std::string afterRename = shared;

  accountStore aAfter = a.accounts;
  aAfter.Accounts.erase("x");
  aAfter.Active = "";
  // a's base still has x as "X" while the shared text has "X new name", so this removal would
  // discard a rename that a never saw.
  auto removed = a.save(shared, aAfter);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(is(removed.error(), errAccountsChanged));
  EXPECT_EQ(shared, afterRename) << "a failed merge writes nothing";
  EXPECT_EQ(a.accounts, start) << "a failed merge keeps the client's accounts";
}

TEST(AccountMerge, ActiveIdChoice) {
  const accountStore start = storeOf("x", {{"x", account("X")}, {"y", account("Y")}, {"z", account("Z")}});
  struct Case {
    const char* label;
    bool primary;
    std::string storedActive;  // after other windows' changes
    std::string requested;
    std::string expectStored;
  };
  // The base active id is x in all rows. In the second row a primary asks for y, which differs
  // from x, so y replaces the stored z. In the fourth it asks for x, which equals the base and so
  // is no change, and the stored z stays.
  const Case cases[] = {
      {"primary switching decides", true, "x", "y", "y"},
      {"primary switching overrides another choice", true, "z", "y", "y"},
      {"secondary switching keeps the stored choice", false, "x", "y", "x"},
      {"unchanged choice does not undo another window's", true, "z", "x", "z"},
      {"signing out of the active account keeps the stored choice for a secondary", false, "x", "", "x"},
      {"primary signing out clears the stored choice", true, "x", "", ""},
  };
  for (const auto& c : cases) {
    // Stored and requested records are identical, so no row can conflict over a record and only
    // the active id is in play.
    accountStore stored = start;
    stored.Active = c.storedActive;
    accountStore after = start;
    after.Active = c.requested;
    auto merged = mergeAccountChange(start, after, accountStoreJson(stored), c.primary);
    ASSERT_TRUE(merged) << c.label << ": " << merged.error().text();
    EXPECT_EQ(restoreAccounts(merged->stored).Active, c.expectStored) << c.label;
    // The two active ids may differ: in the third row the text keeps x while the window itself
    // goes on with y.
    EXPECT_EQ(merged->accounts.Active, c.requested) << c.label;
  }
}

TEST(AccountMerge, StoredActiveDroppedWhenItsRecordIsRemoved) {
  // A secondary window removes the account the stored choice names: nothing stays active.
  const accountStore start = storeOf("y", {{"x", account("X")}, {"y", account("Y")}});
  // The request keeps y active, so the stored choice x is cleared only because its record goes,
  // not because this secondary window chose something else.
  accountStore after = start;
  after.Accounts.erase("x");
  accountStore stored = start;
  stored.Active = "x";
  auto merged = mergeAccountChange(start, after, accountStoreJson(stored), false);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(restoreAccounts(merged->stored), storeOf("", {{"y", account("Y")}}));
}

TEST(AccountMerge, LastAccountRemovedGivesEmptyText) {
  const accountStore start = storeOf("x", {{"x", account("X")}});
  auto merged = mergeAccountChange(start, accountStore{}, accountStoreJson(start), true);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(merged->stored, "");
  EXPECT_EQ(merged->accounts, accountStore{});
}

TEST(AccountMerge, RecordsChangedByOthersAreTakenOver) {
  // This window only switches; another window renamed z and added w meanwhile.
  const accountStore start = storeOf("x", {{"x", account("X")}, {"z", account("Z")}});
  accountStore stored = start;
  stored.Accounts["z"].Name = "Z elsewhere";
  stored.Accounts["w"] = account("W");
  accountStore after = start;
  // Choosing z does not edit z's record, so the rename made elsewhere is no conflict here.
  after.Active = "z";
  auto merged = mergeAccountChange(start, after, accountStoreJson(stored), true);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(merged->accounts.Accounts, stored.Accounts);
  EXPECT_EQ(merged->accounts.Active, "z");
  EXPECT_EQ(restoreAccounts(merged->stored), storeOf("z", stored.Accounts));
}

TEST(AccountMerge, LegacyAndUnreadableStores) {
  // The old single-token store is an ordinary starting point: its account can be renamed.
  const accountStore legacy = restoreAccounts("bare-token");
  accountStore after;
  after.Active = "subject";
  after.Accounts["subject"] = legacy.Accounts.at("_legacy");
  after.Accounts["subject"].Name = "N";
  auto merged = mergeAccountChange(legacy, after, "bare-token", true);
  ASSERT_TRUE(merged) << merged.error().text();
  // Comparing whole stores also shows that "_legacy" is gone, since after lists only "subject".
  EXPECT_EQ(restoreAccounts(merged->stored), after);

  // An unreadable stored text counts as an empty store: additions work, changes conflict.
  accountStore added;
  added.Active = "n";
  added.Accounts["n"] = account("New");
  auto fresh = mergeAccountChange(accountStore{}, added, "{broken", true);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(restoreAccounts(fresh->stored), added);
  // The base still has "_legacy" while the unreadable text yields no records, so the requested
  // removal no longer matches what is stored.
  EXPECT_FALSE(mergeAccountChange(legacy, after, "{broken", true));
}

TEST(AccountMerge, UnchangedRequestReproducesTheStoredText) {
  // Nothing changed: the new text equals the stored one, so the store need not be written.
  const accountStore start = storeOf("x", {{"x", account("X")}, {"y", account("Y")}});
  const std::string text = accountStoreJson(start);
  auto merged = mergeAccountChange(start, start, text, true);
  ASSERT_TRUE(merged);
  // Raw text is compared here, so accountStoreJson must write equal stores identically, including
  // the order of the accounts.
  EXPECT_EQ(merged->stored, text);
}

}  // namespace
}  // namespace mervik
