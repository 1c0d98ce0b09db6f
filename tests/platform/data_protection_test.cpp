/*
 * Takes plain bytes through protect into a sealed blob and back through unprotect, and judges
 * refusals by error code or by words in the error text. The key file under the fixture's config
 * folder is the state that separate protection objects, threads and forked processes share. Most
 * tests switch the keyring off so that this file alone decides the result; two switch it on
 * without a usable bus to see the fallback. protect has to run before unprotect can succeed,
 * because only protect makes a missing key.
 */
#include "platform/linux/data_protection.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/platform_fakes.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;

// 34 bytes on top of the plain length, so even an empty input seals to a 34-byte blob.
constexpr std::size_t kOverhead = 6 + 12 + 16;  // header, nonce, tag

// With the keyring off, the key can come only from the given file and the host's session has no
// say in the result.
LinuxDataProtectionOptions fileOnly(fs::path keyFile) {
  LinuxDataProtectionOptions options;
  options.keyFile = std::move(keyFile);
  options.useKeyring = false;
  return options;
}

// Drops the file type and keeps the low twelve mode bits, so 0100600 comes back as 0600. A failed
// stat is recorded but does not end the test; the struct is zeroed first so that no stray stack
// value is returned then.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The stream buffer iterator skips no whitespace, so every byte arrives as stored. A file that
// cannot be opened gives an empty result, not an error.
Bytes readRaw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class DataProtectionTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two below are initialised from it in this order, and it is
  // destroyed after them.
  test::FakeFolders folders_;
  fs::path keyFile_ = folders_.config() / "Mervik" / ".user-key";
  std::unique_ptr<DataProtection> protection_ = linuxDataProtection(fileOnly(keyFile_));
};

TEST_F(DataProtectionTest, DefaultOptionsKeepTheKeyInTheConfigFolder) {
  // Only the options are looked at. No protection object is built from them, so the host's keyring
  // is left alone.
  auto options = defaultDataProtectionOptions(folders_);
  EXPECT_EQ(options.keyFile, keyFile_);
  EXPECT_TRUE(options.useKeyring);
}

TEST_F(DataProtectionTest, RoundTrips) {
  Bytes binary(1000);
  // The product is cut to eight bits, so index 37 gives 259 - 256 = 3. As 7 is odd, every byte
  // value occurs within the first 256 positions.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<Bytes> inputs = {{}, {0}, toBytes("token=abc; refresh=def"), binary};
  for (const auto& plain : inputs) {
    SCOPED_TRACE(plain.size());
    auto blob = protection_->protect(plain);
    ASSERT_TRUE(blob) << blob.error().text();
    // Fatal on a mismatch, because the next check copies six bytes from the front of the blob.
    ASSERT_EQ(blob->size(), plain.size() + kOverhead);
    // After the four letters, byte 4 is the format version and byte 5 tells which key sealed the
    // blob, 1 being the file key. Later tests change just these two.
    EXPECT_EQ(Bytes(blob->begin(), blob->begin() + 6), (Bytes{'M', 'V', 'D', 'P', 1, 1}));
    // Eight equal bytes will practically never turn up in cipher text by chance, whereas a single
    // byte easily could, so the two shortest inputs skip the search.
    if (plain.size() > 8) {
      EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.begin() + 8), blob->end())
          << "the plain text shows in the blob";
    }
    auto opened = protection_->unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce each time: equal inputs give different blobs.
  EXPECT_NE(protection_->protect(toBytes("same")).value(), protection_->protect(toBytes("same")).value());
}

TEST_F(DataProtectionTest, KeyFileIsPrivateAndSurvivesTheObject) {
  // Has to come before the first protect: building the object in the fixture must leave the disk
  // untouched.
  EXPECT_FALSE(fs::exists(keyFile_)) << "the key is made on first use";
  auto blob = protection_->protect(toBytes("persisted"));
  ASSERT_TRUE(blob) << blob.error().text();
  ASSERT_TRUE(fs::exists(keyFile_));
  EXPECT_EQ(modeOf(keyFile_), 0600u);
  EXPECT_EQ(modeOf(keyFile_.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(keyFile_), 32u);
  const Bytes key = readRaw(keyFile_);

  // Stands for a later run of the program: this object has sealed nothing yet and must take the
  // key from the file.
  auto later = linuxDataProtection(fileOnly(keyFile_));
  auto opened = later->unprotect(*blob);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, toBytes("persisted"));
  // Sealing is the step that makes a missing key, so the new object must also seal before the file
  // is compared.
  ASSERT_TRUE(later->protect(toBytes("again")));
  EXPECT_EQ(readRaw(keyFile_), key) << "an existing key is never replaced";
  // Only the key file: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(keyFile_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtectionTest, EveryChangedByteIsRefused) {
  auto blob = protection_->protect(toBytes("do not touch")).value();
  for (std::size_t i = 0; i < blob.size(); ++i) {
    // Flips the lowest and the highest bit of each byte. The blob has 12 + 34 = 46 bytes, which
    // makes 92 attempts covering header, nonce, cipher text and tag; at index 4, for instance,
    // version 1 becomes 0 and then 129.
    for (std::uint8_t flip : {0x01, 0x80}) {
      Bytes changed = blob;
      changed[i] ^= flip;
      auto opened = protection_->unprotect(changed);
      ASSERT_FALSE(opened) << "byte " << i << " changed by " << int(flip);
      EXPECT_TRUE(is(opened.error(), errProtectedDataInvalid)) << i << ": " << opened.error().text();
    }
  }
}

TEST_F(DataProtectionTest, TruncatedAndForeignBlobsAreRefused) {
  auto blob = protection_->protect(toBytes("whole")).value();
  // Tries every shorter prefix, 0 to 38 of the 39 bytes. Up to 33 there is no room for header,
  // nonce and tag; from 34 on the length is plausible and the contents have to give the cut away.
  for (std::size_t length = 0; length < blob.size(); ++length) {
    auto opened = protection_->unprotect(ByteView(blob).first(length));
    ASSERT_FALSE(opened) << length;
    EXPECT_TRUE(is(opened.error(), errProtectedDataInvalid)) << length << ": " << opened.error().text();
  }
  // The format has no room for trailing data: one extra byte spoils the blob.
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(protection_->unprotect(longer));

  // At 42 bytes this is longer than the fixed overhead, so its length alone is no ground for
  // refusal.
  auto garbage = protection_->unprotect(toBytes("definitely not a protected blob, only text"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(is(garbage.error(), errProtectedDataInvalid));
}

TEST_F(DataProtectionTest, UnknownVersionIsNamed) {
  auto blob = protection_->protect(toBytes("v")).value();
  // The error code is the same as for a damaged blob, so only the text can tell the user that the
  // format is unknown.
  blob[4] = 2;
  auto opened = protection_->unprotect(blob);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is(opened.error(), errProtectedDataInvalid));
  EXPECT_NE(opened.error().text().find("version 2"), std::string::npos) << opened.error().text();
}

TEST_F(DataProtectionTest, BlobOfAnotherKeyIsRefused) {
  auto blob = protection_->protect(toBytes("mine")).value();
  auto other = linuxDataProtection(fileOnly(folders_.root() / "other" / ".user-key"));
  // Gives the second object a key of its own. Without this call the refusal below would come from
  // a missing key instead of a wrong one.
  ASSERT_TRUE(other->protect(toBytes("make the other key")));
  auto opened = other->unprotect(blob);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is(opened.error(), errProtectedDataInvalid)) << opened.error().text();

  // Without any key file the blob cannot be opened either, and no key is made for it.
  auto none = linuxDataProtection(fileOnly(folders_.root() / "none" / ".user-key"));
  auto missing = none->unprotect(blob);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), errProtectedDataInvalid)) << missing.error().text();
  // Looks for the folder, not the file: a failed unprotect must not even leave an empty parent
  // behind.
  EXPECT_FALSE(fs::exists(folders_.root() / "none"));
}

TEST_F(DataProtectionTest, KeyringBlobWithoutKeyringIsRefused) {
  auto blob = protection_->protect(toBytes("x")).value();
  blob[5] = 2;  // sealed with the keyring key
  auto opened = protection_->unprotect(blob);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text().find("keyring"), std::string::npos) << opened.error().text();

  // With the keyring allowed but no session bus, new blobs use the file key.
  LinuxDataProtectionOptions options = fileOnly(keyFile_);
  options.useKeyring = true;
  // Every variable appears unset, the bus address included, whatever the host's environment holds.
  options.env = [](const std::string&) { return std::optional<std::string>(); };
  auto noBus = linuxDataProtection(options);
  auto sealed = noBus->protect(toBytes("file key"));
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ((*sealed)[5], 1);
  // Opened by the fixture's object, which has no keyring, so the blob must have been sealed with
  // the key in the shared file.
  EXPECT_EQ(protection_->unprotect(*sealed).value(), toBytes("file key"));
}

TEST_F(DataProtectionTest, KeyringThatDoesNotAnswerFallsBackToTheFileKey) {
  // A session bus address where no bus listens: the keyring is asked and fails.
  std::optional<std::string> saved;
  // Copied into a string at once, since the pointer from getenv may no longer be valid after
  // setenv.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved = bus;
  const std::string address = "unix:path=" + (folders_.root() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  LinuxDataProtectionOptions options = fileOnly(keyFile_);
  options.useKeyring = true;
  // Half a second per attempt leaves room for a try in protect and another in unprotect below the
  // three seconds checked at the end.
  options.keyringTimeout = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  auto dp = linuxDataProtection(options);
  auto sealed = dp->protect(toBytes("still sealed"));
  // No fatal check may run until the environment is restored, or an early return would leave the
  // dead address to later tests. A failed protect is therefore carried on as an empty blob and
  // reported further down.
  auto keyringBlob = sealed ? *sealed : Bytes();
  if (!keyringBlob.empty()) keyringBlob[5] = 2;
  auto opened = dp->unprotect(keyringBlob);
  auto took = std::chrono::steady_clock::now() - start;
  // A variable that was unset before is removed again; setting it to an empty string would not be
  // the same state.
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ((*sealed)[5], 1) << "sealed with the file key";
  EXPECT_EQ(protection_->unprotect(*sealed).value(), toBytes("still sealed"));
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text().find("keyring"), std::string::npos) << opened.error().text();
  EXPECT_LT(took, std::chrono::seconds(3)) << "the keyring must not hold the caller";
}

TEST_F(DataProtectionTest, DamagedKeyFileIsAnErrorNotANewKey) {
  fs::create_directories(keyFile_.parent_path());
  // Nine bytes where 32 are expected. The temporary stream closes at the end of the statement, so
  // the text is on disk before protect looks at it.
  std::ofstream(keyFile_) << "too short";
  auto blob = protection_->protect(toBytes("x"));
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().text().find("damaged"), std::string::npos) << blob.error().text();
  // The file must stay as found: a silent replacement would make every blob sealed with the former
  // key impossible to open.
  EXPECT_EQ(readRaw(keyFile_), toBytes("too short"));
}

TEST_F(DataProtectionTest, ThreadsCreatingTheKeyAtOnceAgree) {
  // A race shows only now and then, hence twenty rounds, each with a new folder so that the key is
  // missing again.
  for (int round = 0; round < 20; ++round) {
    const fs::path keyFile = folders_.root() / ("race" + std::to_string(round)) / ".user-key";
    auto first = linuxDataProtection(fileOnly(keyFile));
    auto second = linuxDataProtection(fileOnly(keyFile));
    // A starting gate: each thread takes one off and spins until the count is 0, so both enter
    // protect at nearly the same moment.
    std::atomic<int> waiting{2};
    Result<Bytes> blobA = fail("not run"), blobB = fail("not run");
    auto run = [&](DataProtection& dp, Result<Bytes>& out, const char* text) {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      // Each thread writes only its own result, and the join makes that write visible to the test,
      // so no lock is needed.
      out = dp.protect(toBytes(text));
    };
    std::thread a(run, std::ref(*first), std::ref(blobA), "from a");
    std::thread b(run, std::ref(*second), std::ref(blobB), "from b");
    a.join();
    b.join();
    ASSERT_TRUE(blobA) << blobA.error().text();
    ASSERT_TRUE(blobB) << blobB.error().text();
    // Opened crosswise on purpose. Each object could open its own blob even if the two had ended
    // up with different keys.
    auto openedA = second->unprotect(*blobA);
    auto openedB = first->unprotect(*blobB);
    ASSERT_TRUE(openedA) << "round " << round << ": " << openedA.error().text();
    ASSERT_TRUE(openedB) << "round " << round << ": " << openedB.error().text();
    EXPECT_EQ(*openedA, toBytes("from a"));
    EXPECT_EQ(*openedB, toBytes("from b"));
  }
}

// Reads everything from `fd` until EOF, waiting at most about five seconds.
Bytes readAllBounded(int fd) {
  Bytes out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Wakes at least every 100 ms to look at the deadline again. A timeout and a failed poll are
    // treated alike: try once more.
    if (::poll(&p, 1, 100) <= 0) continue;
    std::uint8_t chunk[512];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of file and read errors both stop the loop, and whatever has arrived by then is
    // returned.
    if (n <= 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

TEST_F(DataProtectionTest, ProcessesCreatingTheKeyAtOnceAgree) {
  for (int round = 0; round < 5; ++round) {
    const fs::path keyFile = folders_.root() / ("procs" + std::to_string(round)) / ".user-key";
    // The first pipe releases the child, the second carries its blob back.
    int go[2], result[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(result), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit alone, so it never returns into the test runner or runs the
    // fixture's destructors. Exit codes 2, 3 and 4 tell which step failed.
    if (child == 0) {
      ::close(go[1]);
      ::close(result[0]);
      char start = 0;
      // Blocks until the parent gives the signal. As the child has closed its own write end, a
      // parent that dies causes end of file and exit code 2, not a hang.
      if (::read(go[0], &start, 1) != 1) ::_exit(2);
      auto blob = linuxDataProtection(fileOnly(keyFile))->protect(toBytes("from the child"));
      if (!blob) ::_exit(3);
      // 14 + 34 = 48 bytes fit into the pipe at once, so the child does not wait for the parent to
      // read.
      if (::write(result[1], blob->data(), blob->size()) != static_cast<ssize_t>(blob->size())) ::_exit(4);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(result[1]);
    auto mine = linuxDataProtection(fileOnly(keyFile));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    // Checked only after waitpid, so that a failure here does not leave the child unreaped.
    auto ownBlob = mine->protect(toBytes("from the parent"));
    // Ends when the child exits. Had the parent kept its copy of the write end open, end of file
    // would never come and each round would last the full five seconds.
    Bytes childBlob = readAllBounded(result[0]);
    ::close(result[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(ownBlob) << ownBlob.error().text();

    auto opened = mine->unprotect(childBlob);
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().text();
    EXPECT_EQ(*opened, toBytes("from the child"));
    // A third object has to load the key from disk, which shows that the parent sealed with the
    // key that finally stayed in the file.
    auto fresh = linuxDataProtection(fileOnly(keyFile));
    EXPECT_EQ(fresh->unprotect(*ownBlob).value(), toBytes("from the parent"));
  }
}

}  // namespace
}  // namespace mervik
