/*
 * Checks how a window picks its starting account and claims it, so that two windows do not use the
 * same one. PrepareAccountWindow reads the stored text, claims the target, reads again and returns
 * a window that holds the claim, or a failure. The tests run it over FakeWindowStore, which
 * scripts the reads and records claims and releases. Later tests drive hold, keep and Close on an
 * AccountWindow directly and count releases per id, since a claim has to be released exactly once.
 */
#include "core/client/accounts/account_window.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "core/account/shared_errors.hpp"

namespace mervik {
namespace {

// A window store in memory. `others` are the ids other windows hold; every Read answers the
// next scripted text (the last one repeats) or the scripted failure.
class FakeWindowStore final : public WindowStore {
 public:
  // With nothing scripted, Read answers an empty text, which stands for a store with no accounts
  // saved.
  std::deque<Result<std::string>> reads;
  std::set<std::string> others;
  std::optional<Error> claimFailure;  // answered for every claim instead of the usual outcome
  // Attempts in call order, refused ones included, so a test can spot a repeated or needless
  // claim.
  std::vector<std::string> claims;
  std::map<std::string, int> releases;  // id → times its release operation freed it

  // An id already claimed through this store is refused just like one held elsewhere, so claiming
  // twice without a release shows up as errAccountInUse.
  Result<ReleaseClaim> Claim(const std::string& accountId) override {
    claims.push_back(accountId);
    if (claimFailure) return fail(*claimFailure);
    if (others.contains(accountId) || ours.contains(accountId)) return fail(errAccountInUse);
    ours.insert(accountId);
    // The flag is shared by copies of the returned operation, so running it again frees and counts
    // nothing. Without it, a late second call could erase a newer claim on the same id.
    auto released = std::make_shared<bool>(false);
    // The operation keeps a plain pointer to the store, so the store has to exist for as long as
    // the operation can still run.
    return ReleaseClaim([this, accountId, released] {
      if (*released) return;
      *released = true;
      ours.erase(accountId);
      ++releases[accountId];
    });
  }
  bool InUse(const std::string& accountId) override { return others.contains(accountId) || ours.contains(accountId); }
  Result<std::string> Read() override {
    if (reads.empty()) return std::string();
    // The last entry is copied but left in the queue: with two texts scripted, the calls answer
    // the first, the second, and then the second again.
    Result<std::string> next = reads.front();
    if (reads.size() > 1) reads.pop_front();
    return next;
  }
  // Answers with a failure, so a tested operation that tried to write would get an error instead
  // of a quiet success.
  Result<void> Update(const Context&, const StoreChange&) override { return fail("not used here"); }

  std::set<std::string> ours;  // ids claimed and not yet released
};

std::string storeText(const std::string& active, std::initializer_list<const char*> ids) {
  accountStore s;
  s.Active = active;
  for (const char* id : ids) s.Accounts[id].Name = std::string("name of ") + id;
  return accountStoreJson(s);
}

// The kind of start decides what a refused claim leads to. In the table below, a normal start goes
// on as a secondary window without an account, an account window fails, and a restart goes on
// without an account in the role it had.
enum class Start { Normal, AccountWindow, Restart };
enum class Situation { Free, HeldElsewhere, NotSaved };

struct PrepareCase {
  const char* label;
  Start start;
  bool secondaryFlag;  // the secondary flag a restart carries over (ignored for the other starts)
  Situation situation;
  // Expected outcome: a failure, or the window's role and starting account.
  const Error* failure;
  // These two fields are checked only when failure is null; the failing rows fill them with false
  // and an empty string.
  bool secondary;
  const char* active;
};

class PrepareAccountWindowTable : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareAccountWindowTable, Outcome) {
  const PrepareCase& c = GetParam();
  auto store = std::make_shared<FakeWindowStore>();
  // The stored active account is "a"; an account window or restart asks for "b".
  const std::string target = c.start == Start::Normal ? "a" : "b";
  switch (c.situation) {
    case Situation::Free:
      store->reads = {storeText("a", {"a", "b", "c"})};
      break;
    case Situation::HeldElsewhere:
      store->reads = {storeText("a", {"a", "b", "c"})};
      store->others = {target};
      break;
    case Situation::NotSaved:
      // The target disappears between the first read and the read after the claim.
      store->reads = {storeText("a", {"a", "b", "c"}), storeText("c", {"c"})};
      break;
  }
  const bool secondary = c.start == Start::AccountWindow || (c.start == Start::Restart && c.secondaryFlag);
  // "b" is passed to normal starts too, yet their target is "a": with neither flag set, the stored
  // active account decides and the requested id is not used.
  auto window = PrepareAccountWindow(store, "b", secondary, c.start == Start::Restart);

  if (c.failure != nullptr) {
    ASSERT_FALSE(window);
    EXPECT_TRUE(is(window.error(), *c.failure)) << window.error().text();
    EXPECT_TRUE(store->ours.empty()) << "a failed start keeps no claim";
    return;
  }
  ASSERT_TRUE(window) << window.error().text();
  EXPECT_EQ(AccountWindow::Secondary(window->get()), c.secondary);
  EXPECT_EQ((*window)->initial().Active, c.active);
  // The attempt counts even when it was refused or the account is gone by the second read, because
  // the claim comes before that read.
  EXPECT_EQ(store->claims, std::vector<std::string>{target}) << "the target is claimed exactly once";
  if (std::string(c.active).empty()) {
    EXPECT_TRUE(store->ours.empty());
    EXPECT_FALSE((*window)->holds(target));
  } else {
    EXPECT_EQ(store->ours, std::set<std::string>{c.active});
    EXPECT_TRUE((*window)->holds(c.active));
  }
  // The accounts are those of the read after the claim.
  EXPECT_EQ((*window)->initial().Accounts.size(), c.situation == Situation::NotSaved ? 1u : 3u);
  // Another window may remove the account before the claim is in place, which is why the text is
  // read again. The first text has three accounts and the second only c, so the size checked above
  // tells which read was used.
  if (c.situation == Situation::NotSaved) {
    EXPECT_EQ(store->releases[target], 1) << "the claim of a missing account is released";
  }
}

// The label becomes part of the test name, so it must be unique and free of spaces and
// punctuation. In the NotSaved rows the second text names c as active, but the normal start and
// the restart go on with no account instead of moving to c.
INSTANTIATE_TEST_SUITE_P(
    Starts, PrepareAccountWindowTable,
    ::testing::Values(
        PrepareCase{"NormalFree", Start::Normal, false, Situation::Free, nullptr, false, "a"},
        PrepareCase{"NormalHeldElsewhere", Start::Normal, false, Situation::HeldElsewhere, nullptr, true, ""},
        PrepareCase{"NormalNotSaved", Start::Normal, false, Situation::NotSaved, nullptr, false, ""},
        PrepareCase{"AccountWindowFree", Start::AccountWindow, true, Situation::Free, nullptr, true, "b"},
        PrepareCase{"AccountWindowHeldElsewhere", Start::AccountWindow, true, Situation::HeldElsewhere,
                    &errAccountInUse, false, ""},
        PrepareCase{"AccountWindowNotSaved", Start::AccountWindow, true, Situation::NotSaved, &errAccountNotFound,
                    false, ""},
        PrepareCase{"RestartFree", Start::Restart, false, Situation::Free, nullptr, false, "b"},
        PrepareCase{"RestartHeldElsewhere", Start::Restart, false, Situation::HeldElsewhere, nullptr, false, ""},
        PrepareCase{"RestartOfSecondaryHeldElsewhere", Start::Restart, true, Situation::HeldElsewhere, nullptr, true,
                    ""},
        PrepareCase{"RestartNotSaved", Start::Restart, false, Situation::NotSaved, nullptr, false, ""}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.label); });

TEST(PrepareAccountWindow, FailureTexts) {
  EXPECT_EQ(errAccountNotFound.text(), "Аккаунт не найден");
  EXPECT_EQ(errAccountInUse.text(), "Аккаунт уже открыт в другом окне");
}

TEST(PrepareAccountWindow, StoreFailures) {
  const Error broken("store unreadable");
  {
    auto store = std::make_shared<FakeWindowStore>();
    store->reads = {Result<std::string>(fail(broken))};
    auto window = PrepareAccountWindow(store, "", false, false);
    ASSERT_FALSE(window);
    EXPECT_TRUE(is(window.error(), broken));
    // Without a readable text there is no stored active id to aim for, so the start fails before
    // it claims anything.
    EXPECT_TRUE(store->claims.empty());
  }
  {
    // The second read fails: the claim made in between is released.
    auto store = std::make_shared<FakeWindowStore>();
    store->reads = {storeText("a", {"a"}), Result<std::string>(fail(broken))};
    auto window = PrepareAccountWindow(store, "", false, false);
    ASSERT_FALSE(window);
    EXPECT_TRUE(is(window.error(), broken));
    EXPECT_EQ(store->releases["a"], 1);
    EXPECT_TRUE(store->ours.empty());
  }
  for (bool secondary : {false, true}) {
    // A claim failure other than "in use" fails every kind of start.
    for (bool restart : {false, true}) {
      auto store = std::make_shared<FakeWindowStore>();
      store->reads = {storeText("a", {"a", "b"})};
      // A held account may still let a normal start or a restart go on without one, but another
      // claim error must reach the caller unchanged.
      store->claimFailure = broken;
      auto window = PrepareAccountWindow(store, "b", secondary, restart);
      ASSERT_FALSE(window) << secondary << restart;
      EXPECT_TRUE(is(window.error(), broken));
    }
  }
  EXPECT_FALSE(PrepareAccountWindow(nullptr, "a", true, false));
}

TEST(PrepareAccountWindow, NothingStoredStartsEmpty) {
  // No reads are scripted, so the store answers with empty text and there is no active id to
  // claim.
  auto store = std::make_shared<FakeWindowStore>();
  auto window = PrepareAccountWindow(store, "", false, false);
  ASSERT_TRUE(window) << window.error().text();
  EXPECT_TRUE(store->claims.empty()) << "an empty target is never claimed";
  EXPECT_TRUE((*window)->initial().Accounts.empty());
  EXPECT_EQ((*window)->initial().Active, "");
  // Starting without an account leaves this window primary, unlike a normal start whose account is
  // held elsewhere.
  EXPECT_FALSE(AccountWindow::Secondary(window->get()));
}

TEST(AccountWindowClaims, HoldKeepClose) {
  auto store = std::make_shared<FakeWindowStore>();
  store->others = {"elsewhere"};
  // Built directly and not through PrepareAccountWindow, so the window begins without claims and
  // the list below holds only those made by hold.
  AccountWindow window(store, false);

  ASSERT_TRUE(AccountWindow::hold(&window, "a"));
  ASSERT_TRUE(AccountWindow::hold(&window, "a"));  // already held: no second claim
  ASSERT_TRUE(AccountWindow::hold(&window, ""));   // empty: never claimed
  ASSERT_TRUE(AccountWindow::hold(&window, "b"));
  ASSERT_TRUE(AccountWindow::hold(&window, "c"));
  // Five calls lead to three claims, because the repeated "a" and the empty id do not reach the
  // store.
  EXPECT_EQ(store->claims, (std::vector<std::string>{"a", "b", "c"}));

  auto refused = AccountWindow::hold(&window, "elsewhere");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), errAccountInUse));
  EXPECT_FALSE(window.holds("elsewhere"));

  // Releases the window's other claims: of a, b and c, only b stays.
  AccountWindow::keep(&window, "b");
  EXPECT_TRUE(window.holds("b"));
  EXPECT_FALSE(window.holds("a"));
  EXPECT_FALSE(window.holds("c"));
  EXPECT_EQ(store->ours, std::set<std::string>{"b"});

  AccountWindow::keep(&window, "b");  // nothing else to release
  // Naming an id the window does not hold makes no new claim. It matches nothing, so b is released
  // as well and the window is left without claims.
  AccountWindow::keep(&window, "not held");
  EXPECT_EQ(store->ours, std::set<std::string>{});
  EXPECT_EQ(store->releases, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));

  // A released account can be claimed again, and Close releases everything.
  ASSERT_TRUE(AccountWindow::hold(&window, "a"));
  ASSERT_TRUE(AccountWindow::hold(&window, "c"));
  AccountWindow::Close(&window);
  AccountWindow::Close(&window);
  EXPECT_TRUE(store->ours.empty());
  // a and c reach 2 with one release from keep and one from the first Close. The second Close adds
  // nothing, and b stays at 1 because it was not claimed again.
  EXPECT_EQ(store->releases, (std::map<std::string, int>{{"a", 2}, {"b", 1}, {"c", 2}}));
}

TEST(AccountWindowClaims, DestroyingTheWindowReleasesItsClaims) {
  auto store = std::make_shared<FakeWindowStore>();
  {
    // The inner scope destroys the window before the checks, while the shared store lives on to be
    // inspected.
    AccountWindow window(store, true);
    ASSERT_TRUE(AccountWindow::hold(&window, "a"));
    ASSERT_TRUE(AccountWindow::hold(&window, "b"));
  }
  EXPECT_TRUE(store->ours.empty());
  EXPECT_EQ(store->releases, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
}

TEST(AccountWindowClaims, AbsentWindowDoesNothing) {
  // A null window reports success, so a caller that runs without window claims can treat the
  // account as held.
  EXPECT_TRUE(AccountWindow::hold(nullptr, "a"));
  AccountWindow::keep(nullptr, "a");
  AccountWindow::Close(nullptr);
  EXPECT_FALSE(AccountWindow::Secondary(nullptr));

  auto store = std::make_shared<FakeWindowStore>();
  AccountWindow secondary(store, true);
  AccountWindow primary(store, false);
  EXPECT_TRUE(AccountWindow::Secondary(&secondary));
  EXPECT_FALSE(AccountWindow::Secondary(&primary));
}

}  // namespace
}  // namespace mervik
