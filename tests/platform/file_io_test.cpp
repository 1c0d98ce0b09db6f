/*
 * Runs the file helpers against real files in a temporary folder that each fixture test gets for
 * itself. Bytes go through creating, writing, syncing and closing a file, then come back through a
 * second descriptor. The other cases cover permissions, unique names and how failures are
 * reported.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
  // stat() failed, the zeroed struct gives 0.
  return st.st_mode & 07777;
}

class FileIoTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(FileIoTest, AMissingFileFailsWithErrFileNotFoundAndItsName) {
  const fs::path missing = dir_.path() / "missing";
  UniqueFd fd = openFile(missing, O_RDONLY);
  ASSERT_FALSE(fd.valid());
  const Error err = fileError("open", missing, errno);
  EXPECT_TRUE(err.is(errFileNotFound));
  EXPECT_EQ(err.text(), "open " + missing.string() + ": " + std::strerror(ENOENT));
  EXPECT_FALSE(fileError("open", missing, EACCES).is(errFileNotFound));
}

TEST_F(FileIoTest, WrittenBytesReadBackInOrderAndAtAnOffset) {
  auto temporary = createTemporary(dir_.path(), ".part-");
  ASSERT_TRUE(temporary) << temporary.error().text();
  // Bound by reference, so closeFile() below acts on the descriptor held in the pair and leaves it
  // invalid.
  auto& [fd, path] = *temporary;
  EXPECT_EQ(path.parent_path(), dir_.path());
  EXPECT_TRUE(path.filename().string().starts_with(".part-"));
  EXPECT_EQ(modeOf(path), 0600u);

  const Bytes data = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  ASSERT_TRUE(writeAll(fd.get(), data, path));
  ASSERT_TRUE(syncFile(fd.get(), path));

  ASSERT_TRUE(closeFile(fd, path));
  EXPECT_FALSE(fd.valid());

  UniqueFd again = openFile(path, O_RDONLY);
  ASSERT_TRUE(again.valid());
  std::uint8_t word[5] = {};
  auto at = readAt(again.get(), word, 6, path);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 5u);
  // Offset 6 skips "hello ", so the five bytes are "world".
  EXPECT_EQ(Bytes(word, word + 5), Bytes(data.begin() + 6, data.end()));
  // readAt leaves the position alone: the reads below start at the beginning.
  Bytes back;
  // Smaller than the data on purpose: full reads bring 4, 4 and 3 bytes, then 0 for the end.
  std::uint8_t buffer[4];
  for (int reads = 0; reads < 16; ++reads) {  // bounded: 11 bytes come in at most a few reads
    auto n = readSome(again.get(), buffer, path);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    back.insert(back.end(), buffer, buffer + *n);
  }
  EXPECT_EQ(back, data);
}

TEST_F(FileIoTest, TemporariesNeverShareAName) {
  auto first = createTemporary(dir_.path(), "t-");
  auto second = createTemporary(dir_.path(), "t-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->second, second->second);
}

TEST_F(FileIoTest, MakeDirectoryCreatesPrivateFoldersOnceAndRefusesAFileInTheWay) {
  const fs::path nested = dir_.path() / "a" / "b";
  ASSERT_TRUE(makeDirectory(nested));
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_TRUE(makeDirectory(nested));  // an existing folder is fine

  std::ofstream(dir_.path() / "file") << "x";
  // The name exists but is no folder, so it must not pass as an existing one; nor can a folder be
  // made below a file.
  EXPECT_FALSE(makeDirectory(dir_.path() / "file"));
  EXPECT_FALSE(makeDirectory(dir_.path() / "file" / "below"));
}

TEST_F(FileIoTest, ReadingAClosedDescriptorIsAnErrorNotAnEnd) {
  std::uint8_t buffer[1];
  // A read of 0 bytes means the end of the file, so a bad descriptor has to come back as an error
  // instead.
  EXPECT_FALSE(readSome(-1, buffer, "x"));
  EXPECT_FALSE(readAt(-1, buffer, 0, "x"));
  EXPECT_FALSE(writeAll(-1, Bytes{1}, "x"));
  EXPECT_FALSE(syncFile(-1, "x"));
}

}  // namespace
}  // namespace mervik
