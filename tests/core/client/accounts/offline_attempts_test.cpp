// The waits after wrong PINs checked on this machine, and the counters file the user's window
// processes share.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/client/accounts/offline_attempts.hpp"
#include "support/temp_dir.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// Checks the growing waits as plain functions and then the counters file that stores them. The
// table tests pass counter values straight to countWrongAttempt, attemptAllowed and strictest. The
// file tests point separate OfflineAttempts objects at one path in a temporary folder, so a change
// made by one reaches another only through the file. The last test covers how the file's path and
// an entry's key are derived.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(OfflineAttemptTable, WaitGrowsFromTheFifthFailureUpToAnHour) {
  struct Case {
    std::int64_t failuresBefore;
    std::int64_t failuresAfter;
    std::int64_t wait;  // 0: the next attempt may come at once
  };
  // The wait doubles from 60 seconds: the 9th failure gives 60 * 16 = 960, and the 11th would give
  // 3840 but is cut to 3600. The last row starts at 11 and stays there, so the count is capped
  // too.
  const Case cases[] = {
      {0, 1, 0},     {1, 2, 0},     {3, 4, 0},     {4, 5, 60},    {5, 6, 120},  {6, 7, 240},
      {7, 8, 480},   {8, 9, 960},   {9, 10, 1920}, {10, 11, 3600}, {11, 11, 3600},
  };
  for (const auto& c : cases) {
    AttemptCounters after = countWrongAttempt(AttemptCounters{c.failuresBefore, 0}, kNow);
    EXPECT_EQ(after.failures, c.failuresAfter) << c.failuresBefore;
    EXPECT_EQ(after.retryAfter, c.wait == 0 ? 0 : kNow + c.wait) << c.failuresBefore;
    EXPECT_EQ(attemptAllowed(after, kNow), c.wait == 0) << c.failuresBefore;
    EXPECT_TRUE(attemptAllowed(after, kNow + c.wait)) << c.failuresBefore;
    if (c.wait > 0) {
      // The last refused second is retryAfter - 1; at retryAfter itself the attempt is allowed
      // again.
      EXPECT_FALSE(attemptAllowed(after, kNow + c.wait - 1)) << c.failuresBefore;
    }
  }
}

TEST(OfflineAttemptTable, StrictestTakesTheLongerWaitOfEither) {
  EXPECT_EQ(strictest({5, kNow + 60}, {2, 0}), (AttemptCounters{5, kNow + 60}));
  // The stricter value is now the second argument, so the result must not depend on the order.
  EXPECT_EQ(strictest({1, 0}, {6, kNow + 120}), (AttemptCounters{6, kNow + 120}));
  EXPECT_EQ(strictest({0, 0}, {0, 0}), AttemptCounters{});
}

class OfflineAttemptsFileTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path file() const { return dir.path() / "Mervik" / "pin-attempts.json"; }
};

TEST_F(OfflineAttemptsFileTest, ChangesAreSeenByAnotherReaderAndResetRemovesTheEntry) {
  OfflineAttempts writer(file());
  OfflineAttempts reader(file());
  auto absent = reader.read("acc");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, AttemptCounters{});

  auto count = [&](AttemptCounters c) { return countWrongAttempt(c, kNow); };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer.update(Context::background(), "acc", count));
  auto seen = reader.read("acc");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (AttemptCounters{5, kNow + 60}));
  auto other = reader.read("other");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, AttemptCounters{});
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

  // Zero counters are not stored as zeros: the entry is dropped, and with no other account left
  // the file holds just {}.
  ASSERT_TRUE(writer.update(Context::background(), "acc", [](AttemptCounters) { return AttemptCounters{}; }));
  auto reset = reader.read("acc");
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, AttemptCounters{});
  std::ifstream in(file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{}");
}

TEST_F(OfflineAttemptsFileTest, BrokenOrHostileContentReadsAsNoFailures) {
  std::filesystem::create_directories(file().parent_path());
  // From the outside in: no JSON at all, a wrong outer type, an entry that is no object, a field
  // of the wrong type, and negative numbers. Each must read as zero counters and not as an error.
  const char* contents[] = {"not json", "[1,2]", R"({"acc":5})", R"({"acc":{"Failures":"x"}})",
                            R"({"acc":{"Failures":-3,"RetryAfter":-1}})"};
  for (const char* text : contents) {
    // The unnamed stream is destroyed at the end of the statement, which flushes the text before
    // read opens the file.
    std::ofstream(file()) << text;
    auto read = OfflineAttempts(file()).read("acc");
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, AttemptCounters{}) << text;
  }
  std::ofstream(file()) << R"({"acc":{"Failures":99,"RetryAfter":5}})";
  auto clamped = OfflineAttempts(file()).read("acc");
  ASSERT_TRUE(clamped);
  // The count of 99 is brought down to the limit, while the retry time of 5 is kept as written.
  EXPECT_EQ(*clamped, (AttemptCounters{kMaxAttemptFailures, 5}));
}

TEST_F(OfflineAttemptsFileTest, ConcurrentUpdatersLoseNoFailure) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own object, so only the lock on the file can keep the updates apart.
      // Four threads with two updates make 8; two updates starting from the same old count would
      // leave fewer.
      OfflineAttempts attempts(file());
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(attempts.update(Context::background(), "acc",
                                    [](AttemptCounters c) { return AttemptCounters{c.failures + 1, 0}; }));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto read = OfflineAttempts(file()).read("acc");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->failures, 8);
}

TEST_F(OfflineAttemptsFileTest, WaitForAHeldLockEndsWithTheContext) {
  std::filesystem::create_directories(file().parent_path());
  const std::string lockFile = file().string() + ".lock";
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so this lock also holds off an update in the same
  // process that opens the lock file for itself.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto blocked = OfflineAttempts(file()).update(Context::background().withTimeout(100ms), "acc",
                                                [](AttemptCounters c) { return countWrongAttempt(c, kNow); });
  ::close(fd);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is(blocked.error(), errDeadlineExceeded));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST(OfflineAttemptsLocation, DataFolderThenConfigurationFolder) {
  auto env = [](std::map<std::string, std::string> vars) {
    // The map is captured by value because the returned lookup outlives this call's parameter.
    return EnvLookup([vars](const std::string& name) -> std::optional<std::string> {
      auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    });
  };
  struct Case {
    std::string dataDir;
    std::map<std::string, std::string> vars;
    std::string expected;  // "" = an error
  };
  // The given data folder wins even when XDG_CONFIG_HOME is set. A relative XDG_CONFIG_HOME is
  // passed over in favour of .config under HOME, and with nothing to go by the result is an error.
  const Case cases[] = {
      {"/data", {{"XDG_CONFIG_HOME", "/xdg"}}, "/data/Mervik/pin-attempts.json"},
      {"", {{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/Mervik/pin-attempts.json"},
      {"", {{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/Mervik/pin-attempts.json"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    auto path = offlineAttemptsFile(c.dataDir, env(c.vars));
    if (c.expected.empty()) {
      EXPECT_FALSE(path);
    } else {
      ASSERT_TRUE(path) << path.error().text();
      EXPECT_EQ(path->string(), c.expected);
    }
  }
  // The same account id on two websites must not share counters, so the origin is part of the key.
  EXPECT_NE(offlineAttemptsKey("https://a", "acc"), offlineAttemptsKey("https://b", "acc"));
  EXPECT_EQ(offlineAttemptsKey("https://a", "acc"), offlineAttemptsKey("https://a", "acc"));
}

}  // namespace
}  // namespace mervik
