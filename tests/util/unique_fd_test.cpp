/*
 * Checks who closes a file descriptor as ownership passes through UniqueFd: destruction, reset,
 * release, moves and explicit close. Each test takes both ends of a new pipe and asks the kernel
 * whether a number is still open.
 */
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mervik {
namespace {

// fcntl fails on a closed descriptor. The answer holds only while the number has not been reused,
// so tests open nothing between a close and this check.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe; the test owns them through UniqueFd from here on.
std::pair<int, int> makePipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {ends[0], ends[1]};
}

TEST(UniqueFdTest, ClosesWhatItHoldsOnDestructionAndReset) {
  auto [readEnd, writeEnd] = makePipe();
  {
    UniqueFd owner(readEnd);
    EXPECT_TRUE(owner.valid());
    EXPECT_EQ(owner.get(), readEnd);
  }
  EXPECT_FALSE(isOpen(readEnd));

  UniqueFd owner(writeEnd);
  owner.reset();
  EXPECT_FALSE(isOpen(writeEnd));
  EXPECT_FALSE(owner.valid());
}

TEST(UniqueFdTest, ReleaseHandsTheDescriptorOverWithoutClosingIt) {
  auto [readEnd, writeEnd] = makePipe();
  UniqueFd keep(writeEnd);
  int raw = -1;
  {
    UniqueFd owner(readEnd);
    // After release the owner's destructor must leave the pipe end open, and closing it becomes
    // the test's job.
    raw = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_EQ(raw, readEnd);
  EXPECT_TRUE(isOpen(readEnd));
  ::close(raw);
}

TEST(UniqueFdTest, MovingTransfersOwnershipAndAssignmentClosesTheOldOne) {
  auto [readEnd, writeEnd] = makePipe();
  UniqueFd first(readEnd);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): a moved-from owner is empty
  EXPECT_EQ(second.get(), readEnd);

  UniqueFd third(writeEnd);
  // third held the write end, which must be closed before it is lost.
  third = std::move(second);
  EXPECT_FALSE(isOpen(writeEnd));
  EXPECT_TRUE(isOpen(readEnd));
  EXPECT_EQ(third.get(), readEnd);
}

TEST(UniqueFdTest, CloseReportsTheResultAndLeavesNothingToCloseTwice) {
  auto [readEnd, writeEnd] = makePipe();
  UniqueFd keep(writeEnd);
  UniqueFd owner(readEnd);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(isOpen(readEnd));
  EXPECT_EQ(owner.close(), 0);  // empty: nothing is closed
}

}  // namespace
}  // namespace mervik
