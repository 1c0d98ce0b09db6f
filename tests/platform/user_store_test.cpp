/*
 * Exercises the Linux user store through its public calls and, beside them, by looking at the
 * files it leaves on disk. The fixture builds its own folders and store for every test, and the
 * free helpers read modes, names and bytes without going through the store. A read has three
 * outcomes here: an error, success holding no value, or success holding bytes. One test shares the
 * store between a writing and a reading thread to see that a replacement is never observed half
 * done.
 */
#include "platform/linux/user_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/platform_fakes.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;

// SHA-256("abc") from FIPS 180-2.
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. After a
  // failed stat the zeroed struct gives mode 0, which matches none of the modes the tests ask for.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so names are sorted before a list is compared.
  std::sort(out.begin(), out.end());
  return out;
}

Bytes readRaw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class UserStoreTest : public ::testing::Test {
 protected:
  test::FakeFolders folders_;
  // Declared after folders_ because its initializer, like that of store_, uses it; members are
  // also destroyed in reverse, so the store goes before the folders.
  fs::path folder_ = folders_.config() / "Mervik" / "sessions";
  std::unique_ptr<UserStore> store_ = linuxUserStore(folders_);
};

TEST_F(UserStoreTest, ValueLivesInAPrivateFileNamedByTheHashOfItsName) {
  EXPECT_EQ(userStoreFolder(folders_), folder_);
  ASSERT_TRUE(store_->write("abc", toBytes("secret value")));

  // Comparing the whole listing also shows that the write left no second file.
  EXPECT_EQ(entries(folder_), std::vector<std::string>{kAbcDigest});
  EXPECT_EQ(readRaw(folder_ / kAbcDigest), toBytes("secret value"));
  EXPECT_EQ(modeOf(folder_ / kAbcDigest), 0600u);
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(folder_.parent_path()), 0700u);

  auto read = store_->read("abc");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, toBytes("secret value"));
}

TEST_F(UserStoreTest, NamesAreKeptApart) {
  // Near-identical origins, a path that climbs out of the folder, non-ASCII text and an embedded
  // NUL. The explicit length 8 (3 + 1 + 4) keeps the bytes after the NUL; without it the string
  // would end at "nul".
  const std::vector<std::string> names = {"https://example.com", "https://example.com/", "HTTPS://EXAMPLE.COM",
                                          "../../etc/passwd", "имя", std::string("nul\0byte", 8)};
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(store_->write(names[i], toBytes("value " + std::to_string(i))));
  }
  // Six names must give six files in this folder: fewer would mean that two names share a file or
  // that one was written elsewhere.
  EXPECT_EQ(entries(folder_).size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto read = store_->read(names[i]);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, toBytes("value " + std::to_string(i))) << names[i];
  }
  // Another store on the same folder (another process) sees the same values.
  auto again = linuxUserStore(folder_)->read(names[3]);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, toBytes("value 3"));
}

TEST_F(UserStoreTest, MissingValuesReadAsAbsent) {
  auto before = store_->read("https://nothing.example");
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(*before, std::nullopt);
  EXPECT_FALSE(fs::exists(folder_)) << "a read must not create the folder";

  // Now the folder exists, so the next read misses only the file, not the whole folder.
  ASSERT_TRUE(store_->write("other", toBytes("x")));
  auto after = store_->read("https://nothing.example");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
}

TEST_F(UserStoreTest, EmptyValueOrRemoveDeletesTheFile) {
  ASSERT_TRUE(store_->write("a", toBytes("1")));
  ASSERT_TRUE(store_->write("b", toBytes("2")));
  ASSERT_TRUE(store_->write("a", {}));
  ASSERT_TRUE(store_->remove("b"));
  // Listing a missing folder would throw, so this also needs the folder to outlive its last value.
  EXPECT_TRUE(entries(folder_).empty());
  EXPECT_EQ(store_->read("a").value(), std::nullopt);
  EXPECT_EQ(store_->read("b").value(), std::nullopt);
  // Removing what is not there is no error.
  EXPECT_TRUE(store_->remove("b"));
  EXPECT_TRUE(store_->write("never", {}));
}

TEST_F(UserStoreTest, ReplacementIsAtomic) {
  const Bytes small = toBytes("short");
  const Bytes large(20000, 'L');
  ASSERT_TRUE(store_->write("origin", small));

  // The reader runs freely, so its reads overlap the writes. After each replacement the writer
  // waits for a read that began after the replacement did, so reads fall between every two
  // replacements however the threads are scheduled.
  constexpr int kReplacements = 60;
  std::mutex mu;
  std::condition_variable readDone;
  bool stop = false;
  int reads = 0;
  int torn = 0;
  std::thread reader([&] {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stop) return;
      }
      auto value = store_->read("origin");
      // A failed read and an absent value count as torn too, so deleting the old file before
      // writing the new one would be caught.
      const bool whole = value && *value && (**value == small || **value == large);
      {
        std::lock_guard lock(mu);
        ++reads;
        if (!whole) ++torn;
      }
      readDone.notify_all();
    }
  });
  for (int i = 0; i < kReplacements; ++i) {
    int before = 0;
    {
      std::lock_guard lock(mu);
      before = reads;
    }
    const bool written = static_cast<bool>(store_->write("origin", i % 2 == 0 ? large : small));
    std::unique_lock lock(mu);
    // The read in progress when the write began is one; the one after it began later. The
    // bound only keeps a stuck reader from hanging the suite.
    const bool seen = readDone.wait_for(lock, std::chrono::seconds(60), [&] { return reads >= before + 2; });
    // The failure path below locks mu again, and the reader needs it to see stop; std::mutex is
    // not recursive.
    lock.unlock();
    if (!written || !seen) {
      {
        std::lock_guard stopLock(mu);
        stop = true;
      }
      // FAIL returns from the test, and destroying a thread that is still joinable ends the
      // process, so the reader is stopped and joined first.
      reader.join();
      FAIL() << "replacement " << i << (written ? ": the reader stopped reading" : ": the write failed");
    }
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // Each of the 60 replacements waited for at least 2 more reads, hence 120 or more.
  EXPECT_GE(reads, 2 * kReplacements);
  EXPECT_EQ(entries(folder_).size(), 1u) << "no temporary file may stay behind";
  // The last index is 59, which is odd, so the short value was written last.
  EXPECT_EQ(store_->read("origin").value(), small);
}

TEST_F(UserStoreTest, OpenFolderIsMadePrivate) {
  fs::create_directories(folder_);
  // Sets 0775 explicitly, whatever the umask gave. The folder already exists, so the mode used
  // when creating it cannot help: the write has to tighten it.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                               fs::perms::others_exec);
  ASSERT_TRUE(store_->write("abc", toBytes("v")));
  EXPECT_EQ(modeOf(folder_), 0700u);
}

TEST_F(UserStoreTest, RefusesEmptyNamesAndUnusableFolders) {
  EXPECT_FALSE(store_->write("", toBytes("v")));
  EXPECT_FALSE(store_->read(""));

  // The temporary stream closes at the end of the statement, so a plain file blocks the folder's
  // path before the write starts.
  std::ofstream(folders_.config() / "Mervik") << "a file where the folder should be";
  auto written = store_->write("abc", toBytes("v"));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find("Mervik"), std::string::npos) << written.error().text();
}

}  // namespace
}  // namespace mervik
