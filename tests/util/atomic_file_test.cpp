/*
 * Tests writeFileAtomic and readFileLimited against a real file system. Each test gets a new
 * folder from the fixture, and many compare its full listing afterwards, so a temporary file left
 * behind by a write shows up as an extra name. Failures are provoked with real conditions: folder
 * permissions, a folder in the target's place and a process-wide file size limit.
 */
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace mervik {
namespace {

namespace fs = std::filesystem;

// Owns the scratch folder. The helpers use plain streams rather than the functions under test, so
// a fault there cannot hide itself in the expected values.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mervik-atomic-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have left the folder read-only, which would block the removal; the error_code
    // overloads keep cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// Sets the umask for one test (it is process-wide) and restores it.
class UmaskScope {
 public:
  // umask sets the new mask and returns the previous one in a single call.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

TEST_F(AtomicFileTest, CreatesANewFileWithTheGivenMode) {
  // A fixed mask makes the result independent of the caller's; 022 takes nothing from 0600 or
  // 0644.
  UmaskScope umask(022);
  auto target = dir_ / "state.json";
  ASSERT_TRUE(writeFileAtomic(target, asBytes("{\"a\":1}")).has_value());
  EXPECT_EQ(contents(target), "{\"a\":1}");
  EXPECT_EQ(modeOf(target), 0600u);

  auto shared = dir_ / "shared.txt";
  using fs::perms;
  ASSERT_TRUE(writeFileAtomic(shared, asBytes("x"), perms::owner_read | perms::owner_write | perms::group_read |
                                                        perms::others_read)
                  .has_value());
  EXPECT_EQ(modeOf(shared), 0644u);
  EXPECT_EQ(names(), (std::vector<std::string>{"shared.txt", "state.json"}));
}

TEST_F(AtomicFileTest, ReplacesAnExistingFile) {
  auto target = dir_ / "data";
  // Longer than the replacement, so a write without truncation would leave a visible tail.
  put(target, "old contents that are longer");
  ASSERT_TRUE(writeFileAtomic(target, asBytes("new")).has_value());
  EXPECT_EQ(contents(target), "new");
  ASSERT_TRUE(writeFileAtomic(target, ByteView{}).has_value());
  EXPECT_EQ(contents(target), "");
  EXPECT_EQ(names(), std::vector<std::string>{"data"});
}

TEST_F(AtomicFileTest, WritesLargeData) {
  // The odd 7 bytes avoid a round size, so a short final piece has to be handled too. The byte
  // pattern repeats every 256 bytes, which exposes most lost or shifted pieces.
  Bytes data(3 * 1024 * 1024 + 7);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  auto target = dir_ / "big";
  ASSERT_TRUE(writeFileAtomic(target, data).has_value());
  auto back = readFileLimited(target, data.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
}

TEST_F(AtomicFileTest, MissingFolderFails) {
  auto got = writeFileAtomic(dir_ / "absent" / "file", asBytes("x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("absent"), std::string::npos) << got.error().text();
  // The missing parent must not have been created along the way.
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicFileTest, ReadOnlyFolderLeavesTheOldFileAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  auto target = dir_ / "data";
  put(target, "old");
  // The folder can still be listed and entered, but no file can be created in it. The next check
  // is an EXPECT so that the rights are restored even when it fails.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(writeFileAtomic(target, asBytes("new")).has_value());
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"data"});
}

TEST_F(AtomicFileTest, FailedRenameRemovesTheTemporary) {
  // A non-empty folder under the target name cannot be replaced by a file.
  auto target = dir_ / "data";
  fs::create_directory(target);
  put(target / "inner", "keep");
  EXPECT_FALSE(writeFileAtomic(target, asBytes("new")).has_value());
  EXPECT_EQ(contents(target / "inner"), "keep");
  EXPECT_EQ(names(), std::vector<std::string>{"data"});
}

TEST_F(AtomicFileTest, FailedWriteRemovesTheTemporary) {
  auto target = dir_ / "data";
  put(target, "old");
  // A file size limit makes write(2) fail part way (EFBIG) instead of raising SIGXFSZ.
  struct sigaction ignore {}, old {};
  // By default SIGXFSZ ends the process, which would take the whole test run with it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit drops, so the process may raise it again afterwards. Of the 1000 bytes
  // written below, at most 100 fit.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto got = writeFileAtomic(target, Bytes(1000, 'n'));
  // Limit and signal handler are restored before the first assertion, since an early return would
  // leave them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("write"), std::string::npos) << got.error().text();
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"data"});
}

TEST_F(AtomicFileTest, RefusesATargetWithoutAFileName) {
  // Appending an empty path leaves a trailing separator, so the file name is empty; the next case
  // ends in "..", which names a folder.
  EXPECT_FALSE(writeFileAtomic(dir_ / "", asBytes("x")).has_value());
  EXPECT_FALSE(writeFileAtomic(dir_ / "..", asBytes("x")).has_value());
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicFileTest, ReadFileLimitedEnforcesTheLimit) {
  auto target = dir_ / "data";
  put(target, "0123456789");
  // The limit is inclusive: ten bytes pass at 10 and fail at 9, and that failure must differ from
  // a missing file.
  auto exact = readFileLimited(target, 10);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(asText(*exact), "0123456789");
  auto over = readFileLimited(target, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_FALSE(is(over.error(), errFileNotFound));

  put(target, "");
  // A limit of zero still accepts an empty file.
  auto empty = readFileLimited(target, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(AtomicFileTest, ReadFileLimitedReportsMissingFilesAndFolders) {
  auto missing = readFileLimited(dir_ / "nothing", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), errFileNotFound));
  EXPECT_NE(missing.error().text().find("nothing"), std::string::npos);

  auto folder = readFileLimited(dir_, 100);
  ASSERT_FALSE(folder.has_value());
  // A folder exists, so its error must not be the one callers may take for absence.
  EXPECT_FALSE(is(folder.error(), errFileNotFound));
}

TEST_F(AtomicFileTest, ReadFileLimitedDoesNotTrustTheReportedSize) {
  // Files under /proc report size 0 yet have contents.
  auto status = readFileLimited("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(asText(*status).find("Pid:"), std::string_view::npos);
  // The contents exceed ten bytes, so the limit has to be applied to what is actually read, not to
  // the reported 0.
  EXPECT_FALSE(readFileLimited("/proc/self/status", 10).has_value());
}

}  // namespace
}  // namespace mervik
