/*
 * Tests account claims and the shared stored text of desktop windows, mostly on real Linux locks
 * and files in a temporary folder. Several windows are played by separate stores over the same
 * folders, in one thread, two threads or a forked child. Account changes go through `addAccount`,
 * which merges a window's own copy with the text stored at that moment; the ids read back at the
 * end show whether a record was lost. The last tests go one level up, to the choice of a window's
 * starting account and the dependencies built for the current user.
 */
#include "app/desktop_account_store.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/account/shared_errors.hpp"
#include "core/client/accounts/account_merge.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/linux/named_locks.hpp"
#include "platform/linux/user_store.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOrigin = "https://mervik.example";

// Waits at most `limit` for `pid` to end; kills it when it does not. The wait status, or -1.
int reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  // A steady clock, so that setting the system time cannot stretch or cut the limit.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // With WNOHANG the call gives 0 while the child still runs, which leaves the loop free to look
    // at the time.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    // Comes after the wait, so even a limit of 0 ms tries once to collect the child before killing
    // it.
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The blocking wait has already collected the killed child, so no zombie stays. Its status
      // is dropped: for -1 neither WIFEXITED nor WIFSIGNALED holds, so callers see a timeout as a
      // failure.
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// True when one byte arrived on `fd` within `limit`.
bool byteWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  // When the writer closes its end without writing, poll also reports the descriptor, but read
  // then gives 0 bytes and the result is false without waiting for the limit.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, &byte, 1) == 1;
}

// Adds one account through the merge, as a window saving a new sign-in does.
Result<void> addAccount(const Context& ctx, WindowStore& store, accountStore& mine, const std::string& id) {
  // The change is made on a copy because the merge needs the accounts both before and after it.
  accountStore after = mine;
  after.Accounts[id].Name = "name of " + id;
  after.Accounts[id].Token = "token of " + id;
  accountStore merged;
  // The callback gets the text stored at the time of the update, not what this window saw last, so
  // records added by other windows take part in the merge. The merged accounts leave through
  // `merged`, since Update itself reports only success or an error.
  auto done = store.Update(ctx, [&](const std::string& stored) -> Result<std::string> {
    auto result = mergeAccountChange(mine, after, stored, true);
    if (!result) return fail(result.error());
    merged = std::move(result->accounts);
    return std::move(result->stored);
  });
  // On failure `mine` keeps its old value, so the window's copy never claims a record that was not
  // saved.
  if (!done) return done;
  mine = std::move(merged);
  return {};
}

// Each "window" gets its own lock and store objects over the same folders, as separate
// processes would.
class DesktopAccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Make the key before any child process starts, so every window uses the same one.
    ASSERT_TRUE(tokens()->storeToken(kOrigin, "warm-up"));
    // Empties the stored text again, so a test starts without accounts while the key stays.
    ASSERT_TRUE(tokens()->storeToken(kOrigin, ""));
  }

  // Each call builds a new object, yet all of them share one folder and one key file, so text
  // written by one can be read by another. The keyring is off to keep the tests independent of the
  // login session.
  std::shared_ptr<TokenStore> tokens() const {
    LinuxDataProtectionOptions options;
    options.keyFile = dir_.path() / ".user-key";
    options.useKeyring = false;
    return std::make_shared<TokenStore>(linuxUserStore(dir_.path() / "sessions"), linuxDataProtection(options));
  }
  // Throws instead of asserting, because gtest's ASSERT macros work only in functions that return
  // void.
  std::shared_ptr<NamedLocks> locks() const {
    auto made = linuxNamedLocks(dir_.path() / "locks");
    if (!made) throw std::runtime_error(made.error().text());
    return std::move(*made);
  }
  // Uses the same user id as `window()`, so claims made through a window selection and through a
  // plain store meet under the same names.
  DesktopWindowDeps deps() const { return {locks(), tokens(), "1000"}; }
  // The prefix is built from user and origin, so a store for another origin shares the folders but
  // not the lock names.
  std::unique_ptr<desktopAccountStore> window(const std::string& origin = kOrigin) const {
    return std::make_unique<desktopAccountStore>(origin, accountObjectPrefix("1000", origin), locks(), tokens());
  }

  test::TempDir dir_;
  // One limit for the whole test, running from the construction of the fixture and not from each
  // update.
  Context ctx_ = Context::background().withTimeout(20s);
};

// Compares with literal names because separate processes find each other's locks only if they
// derive the same ones. The user and origin pairs "1", "0x" and "10", "x" would both join to "10x"
// without a separator and then share claims.
TEST(AccountObjectNames, PrefixAndKeys) {
  const std::string prefix = accountObjectPrefix("1000", kOrigin);
  EXPECT_EQ(prefix, "Mervik-1d0148f4debe16dc635d4dfc75bd309cd57b7863b7ad2d3df8a267059aea4de2-");
  EXPECT_EQ(accountObjectName(prefix, "window:u1"),
            prefix + "e814d27ef9cfcb534ea520fd83ec592dfee4c9ba86ce1bdf2ece0d0626c2b2cf");
  EXPECT_EQ(accountObjectName(prefix, "store"),
            prefix + "824d80d71985f082a26997a8db88b5d1dd45b777d73585d03d236303e21bde97");
  // The zero byte keeps user and origin apart.
  EXPECT_NE(accountObjectPrefix("1", "0x"), accountObjectPrefix("10", "x"));
  EXPECT_NE(accountObjectPrefix("1000", kOrigin), accountObjectPrefix("1001", kOrigin));
  EXPECT_EQ(currentUserId(), std::to_string(::geteuid()));
}

TEST_F(DesktopAccountStoreTest, ClaimsAreExclusiveBetweenWindows) {
  auto a = window();
  auto b = window();
  EXPECT_FALSE(b->InUse("u1"));
  auto claim = a->Claim("u1");
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_TRUE(b->InUse("u1"));
  // The holder sees its own claim as in use too, so InUse alone does not tell whether another
  // window has the account.
  EXPECT_TRUE(a->InUse("u1"));
  EXPECT_FALSE(b->InUse("u2"));

  auto refused = b->Claim("u1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), errAccountInUse));
  EXPECT_TRUE(window("https://other.example")->Claim("u1")) << "another origin has its own claims";

  // Copied while the claim is still held, so calling it later is a second release of a claim that
  // is already gone.
  ReleaseClaim copy = *claim;
  (*claim)();
  EXPECT_FALSE(b->InUse("u1"));
  auto taken = b->Claim("u1");
  ASSERT_TRUE(taken) << taken.error().text();
  copy();  // a second call of the old release must not free the new holder's claim
  EXPECT_TRUE(a->InUse("u1"));
  EXPECT_FALSE(a->Claim("u1"));
}

TEST_F(DesktopAccountStoreTest, ReadAndUpdate) {
  // The fake store counts its writes, which shows when an update leaves the stored value alone.
  auto users = std::make_shared<test::FakeUserStore>();
  auto store = std::make_shared<desktopAccountStore>(
      kOrigin, accountObjectPrefix("1000", kOrigin), locks(),
      std::make_shared<TokenStore>(users, std::make_shared<test::FakeDataProtection>()));
  EXPECT_EQ(store->Read().value(), "");

  // Collects the text passed to each change, so its length is also the number of times the change
  // ran.
  std::vector<std::string> seen;
  auto set = [&](std::string text) {
    return store->Update(ctx_, [&, text](const std::string& stored) -> Result<std::string> {
      seen.push_back(stored);
      return text;
    });
  };
  ASSERT_TRUE(set("first"));
  EXPECT_EQ(store->Read().value(), "first");
  EXPECT_EQ(users->writes().size(), 1u);
  ASSERT_TRUE(set("first"));
  EXPECT_EQ(users->writes().size(), 1u) << "an unchanged text is not written";

  const Error refused("refused change");
  // An error from the change comes back to the caller as it is, and the write count stays at 1.
  auto failed = store->Update(ctx_, [&](const std::string&) -> Result<std::string> { return fail(refused); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is(failed.error(), refused));
  EXPECT_EQ(users->writes().size(), 1u);

  ASSERT_TRUE(set(""));
  EXPECT_EQ(store->Read().value(), "");
  EXPECT_FALSE(users->values().contains(kOrigin)) << "an empty text deletes the value";
  // Three entries for the three calls of `set`; the refused change used its own callback and left
  // none.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "first", "first"}));

  // An unreadable value fails the update before the change runs.
  ASSERT_TRUE(users->write(kOrigin, toBytes("garbage")));
  EXPECT_FALSE(store->Read());
  EXPECT_FALSE(set("never"));
  // Still 3: the change was not called with a text that could not be read.
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(DesktopAccountStoreTest, UpdateWaitsForTheStoreLockWithinItsContext) {
  auto store = window();
  // Takes the very lock that Update needs, built from the store's own prefix, through a separate
  // lock object as another window would.
  auto holder = locks()->claim(accountObjectName(store->prefix(), "store"));
  ASSERT_TRUE(holder);
  bool ran = false;
  auto blocked = store->Update(Context::background().withTimeout(50ms), [&](const std::string&) -> Result<std::string> {
    ran = true;
    return std::string("x");
  });
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), errDeadlineExceeded));
  EXPECT_FALSE(ran);

  std::thread releaser([&] {
    // Gives the update below time to start and find the lock held. The checks pass as well if the
    // release comes first.
    std::this_thread::sleep_for(50ms);
    holder->release();
  });
  auto done = store->Update(ctx_, [&](const std::string&) -> Result<std::string> {
    ran = true;
    return std::string("x");
  });
  // Joined before the assertion, because a failed ASSERT leaves the function and destroying a
  // thread that is still joinable ends the program.
  releaser.join();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(ran);
  EXPECT_EQ(store->Read().value(), "x");
}

// Additions made by each writer; many small updates give two writers the chance to overlap.
constexpr int kAdditions = 20;

std::set<std::string> storedIds(WindowStore& store) {
  std::set<std::string> ids;
  auto text = store.Read();
  // An unreadable text gives an empty set, which then shows up as a mismatch with the expected
  // ids.
  if (!text) return ids;
  for (const auto& [id, record] : restoreAccounts(*text).Accounts) ids.insert(id);
  return ids;
}

// For "a" and "b" this gives a0 to a19 and b0 to b19, 40 ids in all.
std::set<std::string> expectedIds(std::initializer_list<const char*> prefixes) {
  std::set<std::string> ids;
  for (const char* prefix : prefixes) {
    for (int i = 0; i < kAdditions; ++i) ids.insert(prefix + std::to_string(i));
  }
  return ids;
}

TEST_F(DesktopAccountStoreTest, UpdatesOfTwoThreadsAreSerialised) {
  std::atomic<int> failures{0};
  auto run = [&](std::string prefix) {
    // Store and accounts are local to the thread, so the two writers meet only in the lock and
    // session folders. Each starts with an empty copy and learns of the other's records through
    // the merge.
    auto store = window();
    accountStore mine;
    for (int i = 0; i < kAdditions; ++i) {
      if (!addAccount(ctx_, *store, mine, prefix + std::to_string(i))) ++failures;
    }
  };
  std::thread first(run, "a");
  std::thread second(run, "b");
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(storedIds(*window()), expectedIds({"a", "b"})) << "no record lost";
}

TEST_F(DesktopAccountStoreTest, UpdatesOfTwoProcessesAreSerialised) {
  // Start signal: the child waits for one byte, so that its additions run at the same time as the
  // parent's.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never returns into the test runner (noexcept: a throw ends it at once), and
    // waits only with a background context, which needs no timer thread.
    ::_exit([&]() noexcept {
      ::close(go[1]);
      // The exit codes 2 and 3 tell a missing start signal from a failed addition, since the child
      // cannot report through gtest.
      if (!byteWithin(go[0], 10s)) return 2;
      auto store = window();
      accountStore mine;
      for (int i = 0; i < kAdditions; ++i) {
        if (!addAccount(Context::background(), *store, mine, "child" + std::to_string(i))) return 3;
      }
      return 0;
    }());
  }
  ::close(go[0]);
  // Built before the signal is sent, so the parent can begin adding as soon as the child is let
  // go.
  auto store = window();
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  accountStore mine;
  int failures = 0;
  for (int i = 0; i < kAdditions; ++i) {
    if (!addAccount(ctx_, *store, mine, "parent" + std::to_string(i))) ++failures;
  }
  // Collect the child before reading the ids; until it has ended, some of its records may not be
  // stored yet.
  int status = reapWithin(child, 30s);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(storedIds(*store), expectedIds({"parent", "child"})) << "no record lost";
}

TEST_F(DesktopAccountStoreTest, KilledWindowFreesItsClaimAtOnce) {
  // Runs from child to parent here: the byte says that the claim is held, so the parent does not
  // test too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit([&]() noexcept {
      ::close(ready[0]);
      // Kept in a variable through the sleep below, so the claim is still held when the kill
      // arrives.
      auto claim = window()->Claim("u1");
      if (!claim) return 2;
      if (::write(ready[1], "1", 1) != 1) return 3;
      for (int i = 0; i < 300; ++i) ::usleep(100'000);  // until killed, at most 30 s
      return 0;
    }());
  }
  ::close(ready[1]);
  bool claimed = byteWithin(ready[0], 10s);
  ::close(ready[0]);
  // A limit of 0 ms kills a child that is still running, so none is left behind when the next
  // assertion ends the test.
  if (!claimed) reapWithin(child, 0ms);
  ASSERT_TRUE(claimed) << "the child did not claim the account";

  auto mine = window();
  EXPECT_TRUE(mine->InUse("u1"));
  auto refused = mine->Claim("u1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), errAccountInUse));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // SIGKILL lets no code of the child run, so its claim can only be freed by the system. Waiting
  // for the end first makes the InUse check below meaningful.
  int status = reapWithin(child, 10s);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(mine->InUse("u1"));
  EXPECT_TRUE(mine->Claim("u1"));
}

TEST_F(DesktopAccountStoreTest, WindowSelectionsOfOneUser) {
  accountStore saved;
  saved.Active = "a";
  saved.Accounts["a"].Name = "A";
  saved.Accounts["b"].Name = "B";
  // Written straight to the session store, under the key that the window selection reads.
  ASSERT_TRUE(tokens()->storeToken(kOrigin, accountStoreJson(saved)));

  auto first = prepareDesktopWindowSelection(kOrigin, "", false, false, deps());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)->initial(), saved);
  EXPECT_FALSE(AccountWindow::Secondary(first->get()));
  EXPECT_TRUE((*first)->holds("a"));

  // `first` has to stay alive until here, as it holds "a". With no account asked for, the start
  // succeeds without an active one.
  auto second = prepareDesktopWindowSelection(kOrigin, "", false, false, deps());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(AccountWindow::Secondary(second->get())) << "the stored active account is open elsewhere";
  EXPECT_EQ((*second)->initial().Active, "");

  // The same account asked for by id is an error when it is taken, not a start without an account.
  auto sameAccount = prepareDesktopWindowSelection(kOrigin, "a", true, false, deps());
  ASSERT_FALSE(sameAccount);
  EXPECT_TRUE(is(sameAccount.error(), errAccountInUse));
  auto missing = prepareDesktopWindowSelection(kOrigin, "zz", true, false, deps());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), errAccountNotFound));
  EXPECT_FALSE(window()->InUse("zz")) << "the claim of a missing account is released";

  auto other = prepareDesktopWindowSelection(kOrigin, "b", true, false, deps());
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ((*other)->initial().Active, "b");
  EXPECT_TRUE(window()->InUse("b"));

  // Closing the first window frees its account for the next normal start.
  first->reset();
  // The second window is still open but has no account, so the stored active account "a" is free
  // again.
  auto third = prepareDesktopWindowSelection(kOrigin, "", false, false, deps());
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ((*third)->initial().Active, "a");
}

// Each call leaves out one required input (origin, locks, token store or user id) and keeps the
// others valid.
TEST_F(DesktopAccountStoreTest, WindowSelectionNeedsOriginAndDeps) {
  EXPECT_FALSE(prepareDesktopWindowSelection("", "", false, false, deps()));
  EXPECT_FALSE(prepareDesktopWindowSelection(kOrigin, "", false, false, DesktopWindowDeps{nullptr, tokens(), "1"}));
  EXPECT_FALSE(prepareDesktopWindowSelection(kOrigin, "", false, false, DesktopWindowDeps{locks(), nullptr, "1"}));
  EXPECT_FALSE(prepareDesktopWindowSelection(kOrigin, "", false, false, DesktopWindowDeps{locks(), tokens(), ""}));
}

TEST(DesktopWindowDeps, ThisUsersLockFolder) {
  test::FakeFolders folders;
  auto deps = desktopWindowDeps(folders, nullptr);
  ASSERT_TRUE(deps) << deps.error().text();
  EXPECT_EQ(deps->userId, currentUserId());
  ASSERT_TRUE(deps->locks);
  auto claim = deps->locks->claim("probe");
  ASSERT_TRUE(claim) << claim.error().text();
  auto folder = namedLocksFolder(folders);
  ASSERT_TRUE(folder);
  // A second lock object over the folder computed separately sees the claim only if both use the
  // same place. `claim` must still be in scope for that.
  auto again = linuxNamedLocks(*folder);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->inUse("probe")) << "the deps lock in this user's lock folder";
}

}  // namespace
}  // namespace mervik
