// Manifests, the state file and safe writes: what verifies, what decodes, and that a failed
// write leaves nothing behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/update/release_manifest.hpp"
#include "app/update/release_state.hpp"
#include "app/update/update_version.hpp"
#include "devserver/release/release_test_key.hpp"
#include "support/temp_dir.hpp"
#include "update/update_fixture.hpp"
#include "util/base64.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;

// Each case starts from a manifest that verifies, and the error text shows which check refused it.
// "1.0.2" is well formed and fails on the signature, so the version is signed. "1.0" must break
// the signature as well but reports its format, so the version is checked first.
TEST(ReleaseManifest, VerifiesOnlyWhatTheKeySignedForThisPlatform) {
  const Bytes key = test::releaseTestKey();
  const Bytes program = test::programBytes(1000, 7);
  const ReleaseManifest good = test::signedManifest("1.0.1", program, "linux-amd64");
  // The control: with the unchanged manifest accepted, a refusal below can only come from what its
  // case changed.
  ASSERT_TRUE(good.verify(key, "linux-amd64").has_value());

  struct Case {
    const char* name;
    ReleaseManifest manifest;
    std::string error;
  };
  // Copies `good`, applies one change and keeps the old signature, so the result is a manifest
  // altered after signing.
  auto with = [&](auto change) {
    ReleaseManifest m = good;
    change(m);
    return m;
  };
  // The limits are hit by the smallest step: one byte over the largest size, and 63 hex digits
  // where a SHA-256 needs 64.
  const Case cases[] = {
      {"other platform", test::signedManifest("1.0.1", program, "windows-amd64"), "invalid update signature"},
      {"bad Base64", with([](ReleaseManifest& m) { m.Signature = "not*base64"; }), "invalid update signature"},
      {"short signature", with([](ReleaseManifest& m) { m.Signature = base64Encode(asBytes("short")); }),
       "invalid update signature"},
      {"changed version", with([](ReleaseManifest& m) { m.Version = "1.0.2"; }), "invalid update signature"},
      {"two-part version", with([](ReleaseManifest& m) { m.Version = "1.0"; }),
       "expected a release version in X.Y.Z format"},
      {"leading zero", with([](ReleaseManifest& m) { m.Version = "1.00.1"; }), "invalid release version"},
      {"zero size", with([](ReleaseManifest& m) { m.Size = 0; }), "invalid update size or checksum"},
      {"over 96 MiB", with([](ReleaseManifest& m) { m.Size = kMaxReleaseSize + 1; }),
       "invalid update size or checksum"},
      {"short digest", with([](ReleaseManifest& m) { m.SHA256.pop_back(); }), "invalid update size or checksum"},
      {"not hex", with([](ReleaseManifest& m) { m.SHA256[0] = 'g'; }), "invalid update size or checksum"},
  };
  for (const auto& c : cases) {
    auto verified = c.manifest.verify(key, "linux-amd64");
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().text(), c.error) << c.name;
  }
}

// The upper-case digest is put in before signing, so the signature covers it and `verify` accepts
// it. `matches` still refuses the very file it was made from, and the same manifest with
// lower-case digits matches, so letter case alone decides.
TEST(ReleaseManifest, UpperCaseDigestVerifiesButMatchesNoFile) {
  test::TempDir dir;
  const Bytes program = test::programBytes(5000, 3);
  auto path = dir.write("program", program);
  ASSERT_TRUE(path.has_value());
  std::string upper = hexEncode(sha256(program));
  // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
  // pass through unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ReleaseManifest manifest = test::signedManifest("1.0.1", program, "linux-amd64", upper);
  EXPECT_TRUE(manifest.verify(test::releaseTestKey(), "linux-amd64").has_value());
  EXPECT_FALSE(manifest.matches(*path));
  EXPECT_TRUE(test::signedManifest("1.0.1", program, "linux-amd64").matches(*path));
  // One byte more or less is another file.
  EXPECT_FALSE(test::signedManifest("1.0.1", test::programBytes(4999, 3), "linux-amd64").matches(*path));
}

// The limit counts bytes of text, not content: the same manifest passes at 2,048 bytes and is
// refused at 2,049.
TEST(ReleaseManifest, ParsesAtMost2048BytesOfJson) {
  const ReleaseManifest m = test::signedManifest("1.0.1", test::programBytes(10, 1), "linux-amd64");
  std::string text = test::manifestJson(m);
  auto parsed = parseManifest(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(*parsed, m);

  std::string padded = text;
  // The spaces go in before the closing brace, where JSON allows them, so only the length changes.
  // The JSON must be shorter than 2,048 bytes or the subtraction would wrap around.
  padded.insert(padded.size() - 1, std::string(2048 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 2048u);
  EXPECT_TRUE(parseManifest(padded).has_value());
  padded.insert(padded.size() - 1, " ");
  ASSERT_EQ(padded.size(), 2049u);
  auto refused = parseManifest(padded);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "invalid update manifest");

  // Cut-off JSON, a wrong outer type, wrong field types and a fraction for the size give one and
  // the same error.
  for (const char* bad : {"{", "[1]", R"({"size":"12"})", R"({"version":1})", R"({"size":1.5})", "nonsense"}) {
    auto r = parseManifest(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "invalid update manifest") << bad;
  }
  // Keys in another letter case and unknown keys are accepted.
  auto folded = parseManifest(R"({"VERSION":"1.2.3","Size":5,"extra":true})");
  // The digest and the signature are absent here and parsing still succeeds, so a parsed manifest
  // may be incomplete until `verify` has passed it.
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->Version, "1.2.3");
  EXPECT_EQ(folded->Size, 5);
}

// A missing file is an empty state and no error, as on a first run. A file that is there but
// cannot be understood is an error, so damage is never taken for "nothing staged".
TEST(ReleaseState, RoundTripsAndRefusesDamagedFiles) {
  test::TempDir dir;
  const fs::path file = dir.path() / "mervik.update-state";
  auto missing = readReleaseState(file);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, ReleaseState{});

  ReleaseState state;
  state.Ready = test::signedManifest("1.0.2", test::programBytes(20, 2), "linux-amd64");
  state.Installed = test::signedManifest("1.0.1", test::programBytes(10, 1), "linux-amd64");
  state.Restart = "1.0.1";
  ASSERT_TRUE(writeReleaseState(file, state).has_value());
  auto read = readReleaseState(file);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, state);

  // The 14 is the text around the value: 12 characters before it and 2 after, so 4,083 letters
  // make 4,097 bytes.
  const std::string tooLong = "{\"Restart\":\"" + std::string(4097 - 14, 'x') + "\"}";
  ASSERT_EQ(tooLong.size(), 4097u);
  const std::string damaged[] = {"{\"Ready\":", "[]", "{\"Ready\":7}", "{\"Restart\":1}", tooLong};
  for (const auto& text : damaged) {
    ASSERT_TRUE(dir.write("mervik.update-state", asBytes(text)).has_value());
    auto r = readReleaseState(file);
    ASSERT_FALSE(r.has_value()) << text.substr(0, 40);
    EXPECT_TRUE(r.error().sameAs(errInvalidReleaseState)) << r.error().text();
  }
  // 4,096 bytes is still a state file.
  const std::string longest = "{\"Restart\":\"" + std::string(4096 - 14, 'x') + "\"}";
  ASSERT_TRUE(dir.write("mervik.update-state", asBytes(longest)).has_value());
  // The value is a long row of letters and no version, yet it reads: reading checks the size and
  // the JSON types, not what `Restart` says.
  EXPECT_TRUE(readReleaseState(file).has_value());
}

// Sorted because a directory is listed in no fixed order, and callers compare the whole list.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteUpdateFile, ReplacesWholeFilesWithTheirMode) {
  test::TempDir dir;
  const fs::path target = dir.path() / "staged";
  ASSERT_TRUE(writeUpdateFile(target, asBytes("first"), 0755).has_value());
  ASSERT_TRUE(writeUpdateFile(target, asBytes("second"), 0755).has_value());
  auto read = dir.read("staged");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(asText(*read), "second");
  // The mask drops the file type and keeps the permission bits, so the mode must be 0755 exactly.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // Two writes leave one name, so neither left a temporary beside the target.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"staged"});

  // Into a folder that does not exist: a clear error, nothing made.
  auto refused = writeUpdateFile(dir.path() / "none" / "staged", asBytes("x"), 0644);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("create"), std::string::npos) << refused.error().text();
}

// A file size limit below the release stands for a full disk: the write fails and neither the
// target nor a temporary remains. The limit applies to a child process only.
TEST(WriteUpdateFile, FullDiskLeavesNothingStaged) {
  test::TempDir dir;
  const fs::path target = dir.path() / "mervik.update-1.0.1-abc";
  // Without privileges a lowered hard limit cannot be raised again, so setting it in the test
  // process would cut short the writes of later tests too.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The exit code carries the result: 3 if the limit could not be set, 1 if the write succeeded, 0
  // if it failed as it should. `_exit` runs no destructors, so the child's copy of `dir` cannot
  // touch the folder the parent still inspects.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB against a write of 1 MiB. With SIGXFSZ ignored the write returns an error at the
    // limit; otherwise the signal would end the child before the failure could be handled.
    struct rlimit limit {64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    const Bytes big(1024 * 1024, 0x5a);
    auto written = writeUpdateFile(target, big, 0755);
    ::_exit(written.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only after a normal exit, so a child ended by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write under the size limit must fail";
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

}  // namespace
}  // namespace mervik
