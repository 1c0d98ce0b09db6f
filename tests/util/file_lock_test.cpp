#include "util/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// flock locks belong to the open file description, so two opens of one file in this process
// contend like two processes would.
class FileLockTest : public ::testing::Test {
 protected:
  UniqueFd openLockFile() const {
    UniqueFd fd(::open((dir_.path() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid()) << std::strerror(errno);
    return fd;
  }

  test::TempDir dir_;
};

TEST_F(FileLockTest, TakesAFreeLockAtOnceEvenWhenTheContextHasEnded) {
  UniqueFd fd = openLockFile();
  Context ended = Context::background().withCancel();
  ended.cancel();
  ASSERT_TRUE(lockExclusive(ended, fd.get(), 1ms));
  // It is really held: another description cannot take it.
  UniqueFd other = openLockFile();
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(FileLockTest, AHeldLockEndsTheWaitWithTheContextsOwnError) {
  UniqueFd holder = openLockFile();
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  UniqueFd waiter = openLockFile();

  struct Case {
    const char* name;
    Context ctx;
    const Error& expected;
  };
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  const Case cases[] = {
      {"deadline", Context::background().withTimeout(20ms), errDeadlineExceeded},
      {"cancelled", cancelled, errCanceled},
  };
  for (const auto& c : cases) {
    auto locked = lockExclusive(c.ctx, waiter.get(), 1ms, 4ms);
    ASSERT_FALSE(locked) << c.name;
    EXPECT_TRUE(locked.error().is(c.expected)) << c.name << ": " << locked.error().text();
    EXPECT_TRUE(lockWaitEnded(locked.error())) << c.name;
  }
}

TEST_F(FileLockTest, TheWaitEndsWithTheLockOnceTheHolderLetsGo) {
  UniqueFd holder = openLockFile();
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  UniqueFd waiter = openLockFile();
  // The generous deadline only bounds a broken wait; a working one ends when the holder closes.
  auto waiting = std::async(std::launch::async,
                            [&] { return lockExclusive(Context::background().withTimeout(60s), waiter.get(), 1ms, 8ms); });
  holder.reset();
  auto locked = waiting.get();
  EXPECT_TRUE(locked) << (locked ? "" : locked.error().text());
}

TEST_F(FileLockTest, AFailingFlockGivesTheSystemsReasonNotAnEndedWait) {
  auto locked = lockExclusive(Context::background(), -1, 1ms);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), std::strerror(EBADF));
  EXPECT_FALSE(lockWaitEnded(locked.error()));
}

}  // namespace
}  // namespace mervik
