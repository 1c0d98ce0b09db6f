/*
 * Runs the voice record append against real files and checks what ends up on disk. Each test
 * builds a Journals fixture in a temporary folder, lays out the starting state by hand (nothing,
 * full files, names already taken) and then calls appendVoiceRecord through the fixture's folder
 * callback. The files are read back as raw bytes or as lines, so line ends, rotation and
 * permissions are compared exactly. Failures come back as a Result, and the tests look at both the
 * error text and what was left in place.
 */
#include "app/voice_journals/append_voice_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mervik::journals {
namespace {

namespace fs = std::filesystem;

// The newline is stripped from each entry. A missing file gives an empty vector, so a caller that
// needs the file to exist has to check that separately.
std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Binary mode keeps each byte, so sizes and newlines compare exactly. A file that cannot be opened
// reads as an empty string.
std::string content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
// A failed stat gives 0, which matches neither 0700 nor 0600, so a missing path fails the check.
unsigned mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

boost::json::object record(int n) { return boost::json::object{{"n", n}, {"text", "line"}}; }

struct Journals {
  // Must stay the first member: config is built from it and logs from config, in declaration
  // order.
  test::TempDir dir;
  fs::path config = dir.path() / "config";  // not made yet: the first append makes what it needs
  // Captures this, so the fixture has to stay at its address while an append may call the
  // callback.
  ConfigFolder folder = [this]() -> Result<fs::path> { return config; };
  fs::path logs = config / "Mervik" / "logs";
};

TEST(AppendVoiceRecord, MakesOwnerOnlyFolderAndFileOneLinePerRecord) {
  Journals j;
  // With the config folder already there, only "Mervik" and "logs" are left for the append to
  // create, and those are the folders whose modes are checked.
  ASSERT_TRUE(fs::create_directories(j.config));
  ASSERT_TRUE(appendVoiceRecord(j.folder, kP2PJournalFile, record(1)).has_value());
  ASSERT_TRUE(appendVoiceRecord(j.folder, kP2PJournalFile, record(2)).has_value());
  ASSERT_TRUE(appendVoiceRecord(j.folder, kWebRTCJournalFile, record(3)).has_value());

  EXPECT_EQ(mode(j.config / "Mervik"), 0700u);
  EXPECT_EQ(mode(j.logs), 0700u);
  EXPECT_EQ(mode(j.logs / "voice-p2p.jsonl"), 0600u);
  EXPECT_EQ(mode(j.logs / "voice-webrtc.jsonl"), 0600u);
  EXPECT_EQ(content(j.logs / "voice-p2p.jsonl"), "{\"n\":1,\"text\":\"line\"}\n{\"n\":2,\"text\":\"line\"}\n");
  EXPECT_EQ(content(j.logs / "voice-webrtc.jsonl"), "{\"n\":3,\"text\":\"line\"}\n");
}

// A file past 1,048,575 bytes becomes the ".1" generation (replacing an older one) before the
// next line; at the limit it still grows.
TEST(AppendVoiceRecord, RotatesAFullFileToDotOne) {
  struct Case {
    // Bytes in the file before the append; 0 means the file is not created at all.
    std::size_t existing;
    bool olderGeneration;
    bool rotated;
  };
  // The size is tested before the new line is added and without counting it. With 1,048,575 bytes
  // present the 22-byte line still goes into the same file, making 1,048,597; with 1,048,576
  // present the file is renamed first.
  const Case cases[] = {
      {0, false, false},
      {kJournalRotateAbove, false, false},
      {kJournalRotateAbove + 1, false, true},
      {kJournalRotateAbove + 1, true, true},
      {3 * kJournalRotateAbove, true, true},
  };
  const std::string newLine = "{\"n\":7,\"text\":\"line\"}\n";
  for (const auto& c : cases) {
    Journals j;
    ASSERT_TRUE(fs::create_directories(j.logs));
    const auto file = j.logs / "voice-webrtc.jsonl";
    const auto previous = j.logs / "voice-webrtc.jsonl.1";
    const std::string old(c.existing, 'o');
    if (c.existing > 0) std::ofstream(file, std::ios::binary) << old;
    if (c.olderGeneration) std::ofstream(previous, std::ios::binary) << "older\n";
    // The other journal is put past the limit as well, so a rotation that touched more than the
    // named file would show up below.
    std::ofstream(j.logs / "voice-p2p.jsonl", std::ios::binary) << std::string(kJournalRotateAbove + 1, 'p');

    ASSERT_TRUE(appendVoiceRecord(j.folder, kWebRTCJournalFile, record(7)).has_value()) << c.existing;
    if (c.rotated) {
      EXPECT_EQ(content(file), newLine) << c.existing;
      // The whole old file moves to ".1", and an "older\n" that was there is replaced rather than
      // appended to.
      EXPECT_EQ(content(previous), old) << c.existing;
    } else {
      EXPECT_EQ(content(file), old + newLine) << c.existing;
      EXPECT_EQ(fs::exists(previous), c.olderGeneration) << c.existing;
    }
    // The other journal rotates only when it is appended to itself.
    EXPECT_EQ(fs::file_size(j.logs / "voice-p2p.jsonl"), kJournalRotateAbove + 1);
    EXPECT_FALSE(fs::exists(j.logs / "voice-p2p.jsonl.1"));
  }
}

// Threads appending past the limit together: each line whole, none lost, one rotation.
TEST(AppendVoiceRecord, ConcurrentAppendsKeepLinesWholeAcrossARotation) {
  // The config folder does not exist yet, so the threads also race to create the folders and the
  // file.
  Journals j;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  // A line takes 1,017 to 1,020 bytes, so the limit is passed after roughly 1,030 of the 1,600
  // lines and the rest stay well below it. A second rotation would replace ".1" and lose lines, so
  // raising these counts would break the test.
  const std::string pad(1000, 'x');  // 1.6 MB in all: exactly one rotation
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The numbers do not overlap between threads: thread 2 at i = 5 writes 805, and together
        // they cover 0 to 1599.
        boost::json::object r{{"n", t * kPerThread + i}, {"pad", pad}};
        ASSERT_TRUE(appendVoiceRecord(j.folder, kP2PJournalFile, r).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::int64_t> seen;
  const auto current = lines(j.logs / "voice-p2p.jsonl");
  const auto previous = lines(j.logs / "voice-p2p.jsonl.1");
  EXPECT_FALSE(previous.empty());
  EXPECT_GT(fs::file_size(j.logs / "voice-p2p.jsonl.1"), kJournalRotateAbove);
  for (const auto* file : {&previous, &current}) {
    for (const auto& line : *file) {
      auto parsed = parseJson(line);
      ASSERT_TRUE(parsed.has_value()) << line.substr(0, 80);
      seen.insert(parsed->as_object().at("n").as_int64());
    }
  }
  // 1600 distinct numbers show that nothing was lost, and 1600 lines in total show that nothing
  // was written twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(previous.size() + current.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(AppendVoiceRecord, FailuresAreReturnedAndWriteNothing) {
  {
    Journals j;
    // The callback's own error has to reach the caller with its text unchanged.
    ConfigFolder none = []() -> Result<fs::path> { return fail("no configuration folder"); };
    auto appended = appendVoiceRecord(none, kP2PJournalFile, record(1));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().text(), "no configuration folder");
  }
  {
    Journals j;  // "Mervik" is a file
    ASSERT_TRUE(fs::create_directories(j.config));
    std::ofstream(j.config / "Mervik") << "x";
    EXPECT_FALSE(appendVoiceRecord(j.folder, kP2PJournalFile, record(1)).has_value());
    EXPECT_EQ(content(j.config / "Mervik"), "x");
  }
  {
    Journals j;  // "logs" is a file
    ASSERT_TRUE(fs::create_directories(j.config / "Mervik"));
    std::ofstream(j.logs) << "x";
    EXPECT_FALSE(appendVoiceRecord(j.folder, kP2PJournalFile, record(1)).has_value());
  }
  {
    Journals j;  // the journal's name is taken by a folder
    ASSERT_TRUE(fs::create_directories(j.logs / "voice-p2p.jsonl"));
    auto appended = appendVoiceRecord(j.folder, kP2PJournalFile, record(1));
    ASSERT_FALSE(appended.has_value());
    EXPECT_NE(appended.error().text().find("voice-p2p.jsonl"), std::string::npos) << appended.error().text();
    // The other journal is not affected.
    EXPECT_TRUE(appendVoiceRecord(j.folder, kWebRTCJournalFile, record(2)).has_value());
  }
  {
    Journals j;  // a full file whose ".1" name is a non-empty folder cannot rotate
    // The inner folder keeps ".1" non-empty, so the rename onto that name fails.
    ASSERT_TRUE(fs::create_directories(j.logs / "voice-p2p.jsonl.1" / "inside"));
    const std::string full(kJournalRotateAbove + 1, 'f');
    std::ofstream(j.logs / "voice-p2p.jsonl", std::ios::binary) << full;
    auto appended = appendVoiceRecord(j.folder, kP2PJournalFile, record(1));
    ASSERT_FALSE(appended.has_value());
    EXPECT_TRUE(appended.error().text().starts_with("rename")) << appended.error().text();
    // When the rename fails the record is not added to the full file either; its old content stays
    // as it was.
    EXPECT_EQ(content(j.logs / "voice-p2p.jsonl"), full);
  }
}

}  // namespace
}  // namespace mervik::journals
