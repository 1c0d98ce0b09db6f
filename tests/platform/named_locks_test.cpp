#include "platform/linux/named_locks.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support/platform_fakes.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// lstat reports on a symbolic link itself, so a link in place of the folder would not pass with
// the mode of its target.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class NamedLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept in the fixture because some tests open a second lock object on the same folder.
    folder_ = namedLocksFolder(folders_, "test").value();
    auto locks = linuxNamedLocks(folder_);
    ASSERT_TRUE(locks) << locks.error().text();
    locks_ = std::move(*locks);
  }

  test::FakeFolders folders_;
  fs::path folder_;
  std::unique_ptr<NamedLocks> locks_;
};

TEST_F(NamedLocksTest, FolderNames) {
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(folder_, *folders_.runtime() / "mervik-test");
  EXPECT_EQ(modeOf(folder_), 0700u);
  // Without a name the user id fills its place; with one, as above, the runtime folder's entry
  // carries the name alone.
  EXPECT_EQ(namedLocksFolder(folders_).value(), *folders_.runtime() / ("mervik-" + uid));

  test::FakeFolders noRuntime(/*withRuntime=*/false);
  EXPECT_EQ(namedLocksFolder(noRuntime).value(), fs::path("/tmp/mervik-" + uid));
  // Under /tmp, which all users share, the id stays in the path and a name is appended to it. A
  // name equal to the id is not added a second time.
  EXPECT_EQ(namedLocksFolder(noRuntime, uid).value(), fs::path("/tmp/mervik-" + uid));
  EXPECT_EQ(namedLocksFolder(noRuntime, "store").value(), fs::path("/tmp/mervik-" + uid + "-store"));
  // Separators, spaces and control characters are refused, so a name cannot lead out of the
  // intended folder.
  for (const char* bad : {"../x", "a/b", "a b", "x\n"}) EXPECT_FALSE(namedLocksFolder(folders_, bad)) << bad;
}

TEST_F(NamedLocksTest, ClaimExcludesEveryOtherClaimUntilDropped) {
  auto claim = locks_->claim("account:1");
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_TRUE(claim->held());
  EXPECT_TRUE(locks_->inUse("account:1"));

  // The same object, and a second object on the same folder (its own open file), are refused.
  auto second = locks_->claim("account:1");
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), errLockHeld));
  auto otherObject = linuxNamedLocks(folder_).value();
  auto third = otherObject->claim("account:1");
  ASSERT_FALSE(third);
  EXPECT_TRUE(is(third.error(), errLockHeld));
  EXPECT_TRUE(otherObject->inUse("account:1"));
  // The probe does not disturb the holder.
  EXPECT_TRUE(locks_->inUse("account:1"));
  EXPECT_FALSE(locks_->claim("account:1"));

  // A moved claim keeps holding; only the last owner releases.
  NamedLocks::Claim moved = std::move(*claim);
  EXPECT_TRUE(moved.held());
  EXPECT_TRUE(locks_->inUse("account:1"));
  // Assigning an empty claim drops the one held until now. The variable claim is still in scope,
  // but it was moved from and keeps nothing locked.
  moved = NamedLocks::Claim();
  EXPECT_FALSE(locks_->inUse("account:1"));

  {
    // Leaving the block destroys this claim, which frees the name without a call to release.
    auto again = otherObject->claim("account:1");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(locks_->inUse("account:1"));
  }
  EXPECT_FALSE(locks_->inUse("account:1"));
  auto last = locks_->claim("account:1");
  ASSERT_TRUE(last);
  // Frees the name while the object lives on, after which held() must be false.
  last->release();
  EXPECT_FALSE(last->held());
  EXPECT_FALSE(locks_->inUse("account:1"));
}

TEST_F(NamedLocksTest, AnyNameMapsToItsOwnSafeFile) {
  // Chosen to clash under simple schemes: "a/b" and "a_b" if separators were replaced, "a/b" and
  // "A/B" if case were ignored. The dots and the 1000 letters cannot be file names as they stand,
  // and the explicit length 4 keeps the zero byte in the name.
  const std::vector<std::string> names = {"a/b", "a_b", "..", ".", "имя", std::string(1000, 'x'),
                                          std::string("nul\0", 4), "A/B"};
  // Holds all claims at once, so two names sharing a file would make the later claim fail.
  std::vector<NamedLocks::Claim> claims;
  for (const auto& name : names) {
    auto claim = locks_->claim(name);
    ASSERT_TRUE(claim) << name << ": " << claim.error().text();
    claims.push_back(std::move(*claim));
  }
  for (const auto& name : names) EXPECT_TRUE(locks_->inUse(name)) << name;
  EXPECT_FALSE(locks_->inUse("a"));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    ++files;
    // The length is the same for "." as for the 1000 letters, so no name can grow past the file
    // system's limit.
    EXPECT_EQ(entry.path().filename().string().size(), 64u) << entry.path();
    EXPECT_TRUE(entry.is_regular_file());
  }
  // One file per name and no more, which also shows that probing "a" left nothing behind.
  EXPECT_EQ(files, names.size());

  // An empty name cannot be claimed, and the probe answers false for it.
  EXPECT_FALSE(locks_->claim(""));
  EXPECT_FALSE(locks_->inUse(""));
}

TEST_F(NamedLocksTest, ProbeOfAnUnknownNameCreatesNothing) {
  EXPECT_FALSE(locks_->inUse("never claimed"));
  // Also shows that building the lock object puts no file of its own into the folder.
  EXPECT_TRUE(fs::is_empty(folder_));
}

// The path of the lock file of `name`, found as the one file its first claim adds.
fs::path lockFileOf(NamedLocks& locks, const fs::path& folder, const std::string& name) {
  std::set<fs::path> before;
  for (const auto& entry : fs::directory_iterator(folder)) before.insert(entry.path());
  EXPECT_TRUE(locks.claim(name)) << name;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!before.contains(entry.path())) return entry.path();
  }
  ADD_FAILURE() << "no lock file for " << name;
  return folder / "missing";
}

// Only a probe that shows the name free says so; whatever keeps the probe from finding out
// (here: something other than a lock file under its name) counts as held.
TEST_F(NamedLocksTest, ProbeThatCannotLookCountsAsHeld) {
  const fs::path outside = folder_.parent_path() / "outside-lock";
  { std::ofstream(outside) << ""; }
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> replace;
    bool inUse;
  };
  const Case cases[] = {
      {"a free lock file", [](const fs::path&) {}, false},
      {"no lock file", [](const fs::path& file) { fs::remove(file); }, false},
      {"a link to a free file",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(outside, file);
       },
       true},
      {"a folder",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       },
       true},
      {"a FIFO",
       [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "probe:" + std::to_string(n++);
    const fs::path file = lockFileOf(*locks_, folder_, name);
    c.replace(file);
    EXPECT_EQ(locks_->inUse(name), c.inUse) << c.what;
  }
}

TEST_F(NamedLocksTest, KilledHolderFreesTheClaimAtOnce) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Claimed after the fork, so the parent has no share in the open file behind the lock and the
    // child's death alone decides when it is freed.
    auto claim = locks_->claim("shared");
    if (!claim) ::_exit(2);
    // Sent only after the claim succeeded, so the byte tells the parent that the lock is held.
    if (::write(ready[1], "1", 1) != 1) ::_exit(3);
    for (int i = 0; i < 300; ++i) ::usleep(100'000);  // until killed, at most 30 s
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  // Bounds the wait at five seconds. If the child exits early, poll reports the closed pipe as
  // well, and the read below then returns 0 instead of 1.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not claim the lock";
  ::close(ready[0]);

  EXPECT_TRUE(locks_->inUse("shared"));
  auto refused = locks_->claim("shared");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), errLockHeld));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // When this returns the child is gone and its files are closed, so the probe that follows needs
  // no retry.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(locks_->inUse("shared"));
  EXPECT_TRUE(locks_->claim("shared"));
}

TEST_F(NamedLocksTest, LockWaitsForTheHolder) {
  auto claim = locks_->claim("store");
  ASSERT_TRUE(claim);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(100ms);
    // Set before the release. In the other order lock could return while the flag is still false,
    // and the test would fail for no reason.
    released = true;
    claim->release();
  });
  auto guard = locks_->lock(Context::background().withTimeout(10s), "store");
  // Read before the join, after which it would be true in any case.
  bool wasReleased = released.load();
  // Joined before any fatal check, because returning with a running thread object would terminate
  // the whole program.
  holder.join();
  ASSERT_TRUE(guard) << guard.error().text();
  EXPECT_TRUE(wasReleased) << "lock returned while the claim was still held";
  EXPECT_TRUE(guard->held());
  EXPECT_TRUE(locks_->inUse("store"));
  EXPECT_FALSE(locks_->claim("store"));

  // A free name is taken at once.
  EXPECT_TRUE(locks_->lock(Context::background(), "free"));
}

TEST_F(NamedLocksTest, LockEndsWithItsContext) {
  auto claim = locks_->claim("store");
  ASSERT_TRUE(claim);

  auto start = std::chrono::steady_clock::now();
  // The claim is held throughout, so only the 50 ms deadline can end this wait.
  auto timedOut = locks_->lock(Context::background().withTimeout(50ms), "store");
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(is(timedOut.error(), errDeadlineExceeded)) << timedOut.error().text();

  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // The pause makes it likely that lock is already waiting when the cancel arrives.
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto canceled = locks_->lock(ctx, "store");
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(is(canceled.error(), errCanceled)) << canceled.error().text();
  // One limit for both waits: each has to react to its own context promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // An ended context fails even for a free name.
  auto ended = locks_->lock(ctx, "free");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is(ended.error(), errCanceled));
  EXPECT_TRUE(locks_->inUse("store")) << "the holder is undisturbed";
}

TEST_F(NamedLocksTest, RefusesFoldersOthersControl) {
  const fs::path base = folders_.root() / "bad";
  fs::create_directory(base);
  fs::create_directory(base / "world");
  // Set explicitly, since the umask would strip the write bits that this case is about.
  fs::permissions(base / "world", fs::perms::all);
  fs::create_directory(base / "group");
  fs::permissions(base / "group", fs::perms::owner_all | fs::perms::group_all);
  // The target is a good folder, so being a link is the only ground for refusal.
  fs::create_symlink(folder_, base / "link");
  { std::ofstream(base / "file") << "x"; }
  // The last entry shows that missing parent folders are not created on the way.
  std::vector<fs::path> refused = {base / "world", base / "group", base / "link", base / "file",
                                   base / "missing-parent" / "locks"};
  // Only root can give a folder to another user. Its mode is private, so the owner is the only
  // thing left to object to.
  if (::geteuid() == 0) {
    fs::create_directory(base / "foreign");
    fs::permissions(base / "foreign", fs::perms::owner_all);
    ASSERT_EQ(::chown((base / "foreign").c_str(), 65534, 65534), 0);
    refused.push_back(base / "foreign");
  }
  for (const auto& path : refused) {
    auto locks = linuxNamedLocks(path);
    EXPECT_FALSE(locks) << path;
    if (!locks) {
      // The message must name the folder, so that the user knows which one to put right.
      EXPECT_NE(locks.error().text().find(path.string()), std::string::npos) << locks.error().text();
    }
  }
  // An existing private folder that others may read but not write is fine.
  fs::create_directory(base / "readable");
  // Mode 0755: reading by others is accepted, whereas write permission for the group was enough
  // for a refusal above.
  fs::permissions(base / "readable", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(linuxNamedLocks(base / "readable"));
}

}  // namespace
}  // namespace mervik
