// The updater against the devserver's release server: checks, paced ranged downloads, faults
// that must leave nothing staged, two processes sharing one executable, installs, restarts and
// the clean-up of backups.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/update/desktop_updater.hpp"
#include "app/update_methods.hpp"
#include "app/update/update_download.hpp"
#include "devserver/dev_server.hpp"
#include "devserver/release/release_server.hpp"
#include "platform/linux/named_locks.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "update/update_fixture.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using devserver::ReleaseFault;

// 307,200 bytes: two full ranges of 131,072 and a last one of 45,056, so full and short ranges are
// both covered.
constexpr std::size_t kReleaseSize = 300 * 1024;  // three ranges, the last one short

// Sorted because a directory is listed in no fixed order, and tests compare the whole list with a
// literal one.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as empty, so a comparison with real program bytes also proves
// that the file is there.
Bytes readAll(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  Bytes out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// What the updater asked to have started. The tests record it here and launch nothing.
struct Started {
  fs::path program;
  std::vector<std::string> args;
};

// One process's view: an updater on the shared executable with its own lock objects.
struct Process {
  std::shared_ptr<DesktopUpdater> updater;
  // Guards the two lists below, which the updater's callbacks fill and which may be reached from
  // the threads some tests start. Tests read them without the lock once those calls have returned.
  std::mutex mu;
  std::vector<std::string> announced;
  std::vector<Started> started;
};

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start().has_value());
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "locks", ec_);
    fs::permissions(dir_.path() / "locks", fs::perms::owner_all);
    exe_ = dir_.path() / "bin" / "mervik";
    ASSERT_TRUE(dir_.write("bin/mervik", oldProgram_).has_value());
    // Deliberately different from the 0755 of a staged file, so that a later check can tell a kept
    // mode from one that came with the release.
    fs::permissions(exe_, static_cast<fs::perms>(0750));
  }

  std::unique_ptr<Process> process(const std::string& version = "1.0.0", bool hidden = false,
                                   std::vector<std::string> host = {}) {
    // On the heap because the callbacks below keep its address, which must stay the same when the
    // result is handed to the test.
    auto p = std::make_unique<Process>();
    UpdaterOptions o;
    o.executable = exe_;
    o.version = version;
    o.publicKeyBase64 = devserver::kReleaseTestPublicKey;
    o.platform = "linux-amd64";
    o.downloadPath = devserver::kDefaultReleaseDownloadPath;
    o.origin = [this]() -> Result<std::string> { return server_.origin(); };
    // Each updater opens the same lock folder for itself, so two of them in one test exclude each
    // other as two programs would.
    auto locks = linuxNamedLocks(dir_.path() / "locks");
    EXPECT_TRUE(locks.has_value());
    o.locks = std::move(*locks);
    // The updater's own HTTP settings, with just the proxy turned off so that requests reach
    // loopback directly.
    o.http = updateHttpOptions();
    o.http.proxy = ProxyMode::None;
    o.hostArguments = std::move(host);
    o.startedHidden = hidden;
    o.packageInfoFolders = {packageInfo_};
    // `p` is moved out on return, so the callbacks hold the plain address. The updater belongs to
    // the same object they point to.
    Process* raw = p.get();
    // Reports success without launching anything, so finishing an update in a test never runs the
    // fake program bytes.
    o.start = [raw](const fs::path& program, const std::vector<std::string>& args) -> Result<void> {
      std::lock_guard guard(raw->mu);
      raw->started.push_back({program, args});
      return {};
    };
    auto made = DesktopUpdater::newUpdater(std::move(o));
    EXPECT_TRUE(made.has_value()) << made.error().text();
    p->updater = std::move(*made);
    p->updater->onAvailable([raw](const std::string& v) {
      std::lock_guard guard(raw->mu);
      raw->announced.push_back(v);
    });
    return p;
  }

  // Replaces the whole release. The bytes are the same for every version, so two versions differ
  // only in their manifest.
  void serve(const std::string& version, ReleaseFault fault = ReleaseFault::None, std::string platform = "linux-amd64") {
    devserver::ReleaseSettings s;
    s.executable = newProgram_;
    s.version = version;
    s.platform = std::move(platform);
    s.fault = fault;
    server_.release().set(std::move(s));
  }

  // Builds the manifest the server is expected to give, from the same key and bytes. Ed25519
  // signatures are deterministic, so the two can be compared whole.
  ReleaseManifest served(const std::string& version = "1.0.1") const {
    return test::signedManifest(version, newProgram_, "linux-amd64");
  }
  // The staged name carries version and digest: "mervik.update-1.0.1-" and then 64 hex digits,
  // beside the executable.
  fs::path staged(const std::string& version = "1.0.1") const {
    return fs::path(exe_.string() + ".update-" + version + "-" + served(version).SHA256);
  }
  // Ends are inclusive, hence the minus one. With 128 KiB ranges, 307,200 bytes give
  // "bytes=0-131071", "bytes=131072-262143" and "bytes=262144-307199". Size zero gives an empty
  // list.
  std::vector<std::string> rangesFor(std::size_t size) const {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < size; start += kUpdateRangeSize) {
      out.push_back("bytes=" + std::to_string(start) + "-" + std::to_string(std::min(start + kUpdateRangeSize, size) - 1));
    }
    return out;
  }

  // Must stay above `packageInfo_`, whose initializer reads it: members are set up in the order
  // they are declared.
  test::TempDir dir_;
  std::error_code ec_;
  fs::path exe_;
  // No package lists: the executable is the user's own.
  fs::path packageInfo_ = dir_.path() / "dpkg-info";
  devserver::DevServer server_{devserver::DevServerOptions{}};
  const Bytes oldProgram_ = test::programBytes(4000, 1);
  const Bytes newProgram_ = test::programBytes(kReleaseSize, 2);
};

// One check goes the whole way: manifest, paced ranges, staged file, state file and announcement.
// The second check must find all that and do none of it again.
TEST_F(Updater, StagesANewerReleaseOnceAtThePaceAndAnnouncesIt) {
  serve("1.0.1");
  auto p = process();
  const auto began = std::chrono::steady_clock::now();
  auto ready = p->updater->checkForUpdate(Context::background());
  const auto elapsed = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  EXPECT_EQ(*ready, "1.0.1");
  EXPECT_EQ(p->announced, std::vector<std::string>{"1.0.1"});
  EXPECT_EQ(readAll(staged()), newProgram_);
  // The staged file has the updater's own mode. The executable's 0750 is applied only at the
  // install.
  EXPECT_EQ(fs::status(staged()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(server_.release().downloadRanges(), rangesFor(kReleaseSize));
  auto state = readReleaseState(p->updater->statePath());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Ready, served());
  EXPECT_EQ(p->updater->sharedState(), (DesktopUpdateState{"1.0.1", "", ""}));

  // Every piece but the file's last is worth its share of a second at 1 MiB/s, and the reader
  // waits at least that long in total, so the rate over the download cannot exceed it.
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Leaves out the short last range: 307,200 - 45,056 = 262,144 bytes, so at 1 MiB/s the check
  // must take at least a quarter of a second.
  const double pacedBytes = static_cast<double>(kReleaseSize - kReleaseSize % kUpdateRangeSize);
  const double rate = pacedBytes / seconds;
  RecordProperty("download_rate_bytes_per_second", std::to_string(static_cast<long long>(rate)));
  // The elapsed time also includes the manifest request, which can only lower the measured rate.
  // The factor allows a tenth of a percent for timing and rounding.
  EXPECT_LE(rate, 1024.0 * 1024.0 * 1.001) << "paced bytes " << pacedBytes << " in " << seconds << " s";

  // Already staged: nothing announced, nothing downloaded.
  auto again = p->updater->checkForUpdate(Context::background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "1.0.1");
  EXPECT_EQ(p->announced.size(), 1u);
  EXPECT_EQ(server_.release().downloadRanges().size(), rangesFor(kReleaseSize).size());
}

// The empty version stands for having no release. An equal version is treated like an older one,
// so a program never stages the release it already runs.
TEST_F(Updater, NoReleaseAnOlderOrEqualOneStagesNothing) {
  for (const std::string version : {"", "1.0.0", "0.9.9"}) {
    serve(version);
    auto p = process();
    auto ready = p->updater->checkForUpdate(Context::background());
    ASSERT_TRUE(ready.has_value()) << version << ": " << ready.error().text();
    EXPECT_EQ(*ready, "") << version;
    EXPECT_TRUE(p->announced.empty()) << version;
  }
  EXPECT_TRUE(server_.release().downloadRanges().empty());
  // Not even a state file is written when there is nothing to stage.
  EXPECT_EQ(namesIn(exe_.parent_path()), std::vector<std::string>{"mervik"});
}

// The faults stop the update at different points: a bad signature before any download, a wrong
// size at a range's answer, a wrong digest only once all bytes are there. Whatever the point, the
// folder must hold nothing but the executable afterwards.
TEST_F(Updater, FaultyReleasesLeaveNothingStaged) {
  struct Case {
    ReleaseFault fault;
    std::string platform;
    std::string error;  // "" : any error of the transfer
  };
  // An upper-case digest passes the signature check and fails only against the finished download,
  // so it ends with the same error as a wrong one.
  const Case cases[] = {
      {ReleaseFault::WrongSignature, "linux-amd64", "invalid update signature"},
      {ReleaseFault::None, "windows-amd64", "invalid update signature"},
      {ReleaseFault::WrongSize, "linux-amd64", "unexpected update byte range"},
      {ReleaseFault::WrongDigest, "linux-amd64", "updated binary does not match the signed manifest"},
      {ReleaseFault::UpperCaseDigest, "linux-amd64", "updated binary does not match the signed manifest"},
      {ReleaseFault::WholeFileLater, "linux-amd64", "server stopped honoring update ranges"},
      {ReleaseFault::TruncatedBody, "linux-amd64", ""},
  };
  for (const auto& c : cases) {
    serve("1.0.1", c.fault, c.platform);
    auto p = process();
    // `check` gives the exact cause, while `checkForUpdate` below turns every one of these causes
    // into the single text meant for the page.
    auto checked = p->updater->check(Context::background(), nullptr);
    ASSERT_FALSE(checked.has_value()) << static_cast<int>(c.fault);
    if (!c.error.empty()) {
      EXPECT_EQ(checked.error().text(), c.error);
    }
    // The page's text, and the same untouched folder.
    auto ready = p->updater->checkForUpdate(Context::background());
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error().text(), kUpdateDownloadFailed);
    EXPECT_EQ(namesIn(exe_.parent_path()), std::vector<std::string>{"mervik"}) << checked.error().text();
  }
}

// A server that ignores ranges may send everything at once, but only in answer to the first
// request. The same answer to a later range is refused in the test above, since its bytes would
// not continue what was already received.
TEST_F(Updater, AWholeFileForTheFirstRangeIsAccepted) {
  serve("1.0.1", ReleaseFault::WholeFile);
  auto p = process();
  auto ready = p->updater->checkForUpdate(Context::background());
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  EXPECT_EQ(*ready, "1.0.1");
  EXPECT_EQ(server_.release().downloadRanges().size(), 1u);
  EXPECT_EQ(readAll(staged()), newProgram_);
}

TEST_F(Updater, ADroppedDownloadStartsAgainAtByteZero) {
  serve("1.0.1", ReleaseFault::TruncatedBody);
  auto p = process();
  ASSERT_FALSE(p->updater->check(Context::background(), nullptr).has_value());
  // Marks where the failed attempt's requests end, so that those of the second attempt can be told
  // apart.
  const auto failedRequests = server_.release().downloadRanges().size();
  // Changes the fault and nothing else. The request log must survive this, as the offset into it
  // is used below.
  server_.release().setFault(ReleaseFault::None);
  auto ready = p->updater->checkForUpdate(Context::background());
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  const auto ranges = server_.release().downloadRanges();
  const std::vector<std::string> second(ranges.begin() + static_cast<std::ptrdiff_t>(failedRequests), ranges.end());
  // The list begins at byte zero again, so nothing received by the failed attempt is reused.
  EXPECT_EQ(second, rangesFor(kReleaseSize));
  EXPECT_EQ(readAll(staged()), newProgram_);
}

TEST_F(Updater, AStalledDownloadEndsWithTheApplicationAndStagesNothing) {
  serve("1.0.1", ReleaseFault::StalledBody);
  auto p = process();
  // Stands for the life of the application: cancelling it must end a download that would otherwise
  // wait on the stalled server.
  const Context app = Context::background().withCancel();
  std::optional<Result<void>> result;
  // `result` is written on this thread and read only after the join, so it needs no lock.
  std::thread checker([&] { result = p->updater->check(app, nullptr); });
  // Bounded wait until the request is stalled at the server, then the application ends.
  for (int i = 0; i < 2000 && server_.release().downloadRanges().empty(); ++i) std::this_thread::sleep_for(5ms);
  // Cancelling before the server has seen a request would test a check that never reached its
  // download.
  app.cancel();
  checker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // The error must be recognisable as a cancellation, so that quitting is not mistaken for a
  // failed transfer.
  EXPECT_TRUE(is(result->error(), errCanceled)) << result->error().text();
  EXPECT_EQ(namesIn(exe_.parent_path()), std::vector<std::string>{"mervik"});
  server_.release().setFault(ReleaseFault::None);
}

// Both checks must answer with the version, while the server sees the ranges of one download only.
TEST_F(Updater, TwoProcessesCheckingAtOnceDownloadOnce) {
  serve("1.0.1");
  auto a = process();
  auto b = process();
  std::optional<Result<std::string>> ra, rb;
  std::thread ta([&] { ra = a->updater->checkForUpdate(Context::background()); });
  std::thread tb([&] { rb = b->updater->checkForUpdate(Context::background()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra->has_value()) << ra->error().text();
  ASSERT_TRUE(rb->has_value()) << rb->error().text();
  // The first star opens the optional, the second the result inside it.
  EXPECT_EQ(**ra, "1.0.1");
  EXPECT_EQ(**rb, "1.0.1");
  EXPECT_EQ(server_.release().downloadRanges(), rangesFor(kReleaseSize));
  // Which updater does the download is not fixed, so only the sum can be checked: one of them
  // announces, and the other finds the release already staged.
  EXPECT_EQ(a->announced.size() + b->announced.size(), 1u);
}

TEST_F(Updater, ADamagedStateFileFailsChecksAndShowsNothing) {
  serve("1.0.1");
  auto p = process();
  // Damaged after the updater was made, so the check must read the file afresh and not rely on an
  // earlier copy.
  ASSERT_TRUE(dir_.write("bin/mervik.update-state", asBytes("{\"Ready\":")).has_value());
  auto checked = p->updater->check(Context::background(), nullptr);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(), "invalid shared update state");
  // The page's view turns the same damage into an empty state, where `check` reports it as an
  // error.
  EXPECT_EQ(p->updater->sharedState(), DesktopUpdateState{});
  // The check fails before it asks for any bytes, so a damaged state costs no download.
  EXPECT_TRUE(server_.release().downloadRanges().empty());
}

// Both releases have the same bytes and digest, so their staged names differ only in the version.
// The older file must go once the newer one is staged.
TEST_F(Updater, ANewerReleaseReplacesTheStagedOne) {
  serve("1.0.1");
  auto p = process();
  ASSERT_TRUE(p->updater->checkForUpdate(Context::background()).has_value());
  ASSERT_TRUE(fs::exists(staged("1.0.1")));
  serve("1.0.2");
  auto ready = p->updater->checkForUpdate(Context::background());
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  EXPECT_EQ(*ready, "1.0.2");
  EXPECT_FALSE(fs::exists(staged("1.0.1")));
  EXPECT_EQ(readAll(staged("1.0.2")), newProgram_);
}

TEST_F(Updater, RestartInstallsKeepsTheModeAndRestartsEveryProcessIntoTheNewRelease) {
  serve("1.0.1");
  // The two differ in their host arguments and in whether they started hidden, which shows later
  // in the arguments each restarts with.
  auto primary = process("1.0.0", false, {"--serve-only"});
  auto secondary = process("1.0.0", true);
  ASSERT_TRUE(primary->updater->checkForUpdate(Context::background()).has_value());

  // Installs the staged file and queues the restart for every process on this executable. No
  // program is started yet.
  ASSERT_TRUE(primary->updater->restartForUpdate(Context::background()).has_value());
  EXPECT_EQ(readAll(exe_), newProgram_);
  // The mode of the replaced executable, not the 0755 of the staged file.
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  EXPECT_FALSE(fs::exists(staged()));
  std::vector<std::string> backups;
  for (const auto& name : namesIn(exe_.parent_path())) {
    if (name.starts_with("mervik.update-old-")) backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 1u);
  // The backup holds the old program byte for byte, under a name with a suffix after "old-".
  EXPECT_EQ(readAll(exe_.parent_path() / backups[0]), oldProgram_);
  // The second process never made a check. It learns of the release and the queued restart through
  // the shared state file.
  EXPECT_EQ(secondary->updater->sharedState(), (DesktopUpdateState{"1.0.1", "1.0.1", ""}));

  // The other process installs nothing more and moves no file.
  ASSERT_TRUE(secondary->updater->restartForUpdate(Context::background()).has_value());
  EXPECT_EQ(namesIn(exe_.parent_path()).size(), 3u);  // executable, backup, state

  // Fixes the restart arguments, account included, but starts nothing; that is left to `finish`.
  ASSERT_TRUE(primary->updater->applyUpdate(Context::background(), "acc-1", false).has_value());
  ASSERT_TRUE(secondary->updater->applyUpdate(Context::background(), "acc-2", true).has_value());
  // A second ApplyUpdate keeps the arguments chosen first.
  ASSERT_TRUE(secondary->updater->applyUpdate(Context::background(), "other", false).has_value());
  // Host arguments come first, then the window's role and account. The second updater, started
  // hidden and applied with `true`, gets "secondary" and the tray argument.
  EXPECT_EQ(primary->updater->restartArguments(),
            (std::vector<std::string>{"--serve-only", "--restart-update-window", "primary", "acc-1"}));
  EXPECT_EQ(secondary->updater->restartArguments(),
            (std::vector<std::string>{"--restart-update-window", "secondary", "acc-2", "--autostart-in-tray"}));
  // Once a restart has been applied no new check may begin, as it could stage another release
  // while this one is being handed over.
  auto refused = primary->updater->checkForUpdate(Context::background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kUpdateCheckRunning);

  ASSERT_TRUE(primary->updater->finish().has_value());
  ASSERT_EQ(primary->started.size(), 1u);
  // The start uses the resolved path, so the comparison resolves links in the temporary folder's
  // path as well.
  EXPECT_EQ(primary->started[0].program, fs::canonical(exe_));
  EXPECT_EQ(primary->started[0].args, primary->updater->restartArguments());

  // The old process leaves the backup alone: the executable is no longer its own file.
  ASSERT_TRUE(primary->updater->cleanupBackup().has_value());
  EXPECT_TRUE(fs::exists(exe_.parent_path() / backups[0]));
  // The restarted process removes it, and a stale one named without digits.
  ASSERT_TRUE(dir_.write("bin/mervik.update-old", asBytes("stale")).has_value());
  // An updater whose own version is the installed one plays the restarted program, and for it the
  // queued restart is already fulfilled.
  auto restarted = process("1.0.1");
  EXPECT_EQ(restarted->updater->sharedState(), DesktopUpdateState{});
  ASSERT_TRUE(restarted->updater->cleanupBackup().has_value());
  // Both backups are gone, but the state file stays.
  EXPECT_EQ(namesIn(exe_.parent_path()), (std::vector<std::string>{"mervik", "mervik.update-state"}));
}

// With nothing staged each step refuses. `installReady` and `verifyRestart` name the cause, while
// `restartForUpdate` and `applyUpdate` give the fixed texts meant for the page.
TEST_F(Updater, RestartWithNothingStagedFails) {
  auto p = process();
  auto installed = p->updater->installReady(Context::background(), true);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text(), "no downloaded update");
  auto restarted = p->updater->restartForUpdate(Context::background());
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().text(), kUpdateReplaceFailed);
  auto applied = p->updater->applyUpdate(Context::background(), "a", false);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().text(), kUpdateRestartFailed);
  EXPECT_EQ(p->updater->verifyRestart(Context::background()).error().text(), "no restart requested for this version");
}

TEST_F(Updater, ExitInstallsSilentlyAndStartsOnlyTheCleanUp) {
  auto nothing = process();
  // Without a staged release, finishing neither installs nor starts anything, so an ordinary exit
  // has no side effect.
  ASSERT_TRUE(nothing->updater->finish().has_value());
  EXPECT_TRUE(nothing->started.empty());

  serve("1.0.1");
  auto p = process();
  ASSERT_TRUE(p->updater->checkForUpdate(Context::background()).has_value());
  // No restart was asked for, yet the staged release is installed on the way out.
  ASSERT_TRUE(p->updater->finish().has_value());
  EXPECT_EQ(readAll(exe_), newProgram_);
  ASSERT_EQ(p->started.size(), 1u);
  // Only the clean-up is started. The user was closing the program, so no new window may appear.
  EXPECT_EQ(p->started[0].args, std::vector<std::string>{"--cleanup-update-backup"});
  auto state = readReleaseState(p->updater->statePath());
  ASSERT_TRUE(state.has_value());
  // The install is on record, while the empty `Restart` keeps other processes from taking it for a
  // restart request.
  EXPECT_EQ(state->Installed, served());
  EXPECT_EQ(state->Restart, "");
}

TEST_F(Updater, ATamperedStagedFileIsNeverInstalled) {
  serve("1.0.1");
  auto p = process();
  ASSERT_TRUE(p->updater->checkForUpdate(Context::background()).has_value());
  Bytes tampered = newProgram_;
  // Flips one bit and keeps the length and the name, so only hashing the content again at install
  // time can reveal it.
  tampered[100] ^= 1;
  ASSERT_TRUE(writeUpdateFile(staged(), tampered, 0755).has_value());
  auto installed = p->updater->installReady(Context::background(), true);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text(), "staged binary does not match the signed manifest");
  EXPECT_EQ(readAll(exe_), oldProgram_);
}

// The executable is replaced after the release was staged. The install must notice that the file
// is not the one it set out to update and leave it as it is, since the update would otherwise
// destroy another program.
TEST_F(Updater, AnExecutableChangedByAnotherHandIsNotReplaced) {
  serve("1.0.1");
  auto p = process();
  ASSERT_TRUE(p->updater->checkForUpdate(Context::background()).has_value());
  ASSERT_TRUE(writeUpdateFile(exe_, asBytes("someone else's program"), 0755).has_value());
  auto installed = p->updater->installReady(Context::background(), true);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text(), "the installed executable has already changed");
  EXPECT_EQ(asText(readAll(exe_)), "someone else's program");
}

// Manifest answers no release server of ours gives: other statuses, redirects, oversized bodies.
TEST(UpdateManifest, StatusesAndSizesGiveThePartsResults) {
  test::FakeHttpServer server;
  const Bytes key = test::releaseTestKey();
  const ReleaseManifest manifest = test::signedManifest("1.0.1", test::programBytes(100, 3), "linux-amd64");
  std::string padded = test::manifestJson(manifest);
  // The spaces go before the closing brace, so the text stays valid JSON of 2,049 bytes, one over
  // the limit.
  padded.insert(padded.size() - 1, std::string(2049 - padded.size(), ' '));
  test::FakeHttpReply redirect = test::FakeHttpReply::text(302, "");
  // The 302 itself must be reported, so the client may not follow the redirect: a manifest is
  // taken only from the address that was asked.
  redirect.headers.set("Location", "/elsewhere");
  struct Case {
    test::FakeHttpReply reply;
    std::string error;  // "" : no update and no error
  };
  // The status is judged before the body. The oversized 404 still means "no update", and the
  // oversized 503 reports its status, not its size. Only a 200 gets as far as the manifest's own
  // limit.
  const Case cases[] = {
      {test::FakeHttpReply::text(404, std::string(5000, 'x')), ""},
      {test::FakeHttpReply::text(500, "down"), "update manifest returned HTTP 500"},
      {test::FakeHttpReply::text(503, std::string(5000, 'x')), "update manifest returned HTTP 503"},
      {redirect, "update manifest returned HTTP 302"},
      {test::FakeHttpReply::text(200, padded, "application/json"), "invalid update manifest"},
      {test::FakeHttpReply::text(200, padded + std::string(10000, ' '), "application/json"), "invalid update manifest"},
  };
  HttpClient http([] {
    auto o = updateHttpOptions();
    o.proxy = ProxyMode::None;
    return o;
  }());
  for (const auto& c : cases) {
    // Sets the reply for the same route anew in each round.
    server.on("GET", "/api/desktop/update", c.reply);
    // The result has two layers: an error if the fetch failed, otherwise an optional that is empty
    // when there is no update.
    auto found = fetchUpdateManifest(Context::background(), http, "http://127.0.0.1:" + std::to_string(server.port()),
                                     "1.0.0", key, "linux-amd64");
    if (c.error.empty()) {
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_FALSE(found->has_value());
    } else {
      ASSERT_FALSE(found.has_value()) << c.error;
      EXPECT_EQ(found.error().text(), c.error);
    }
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // Asks caches on the way to check with the server first, so that an old manifest is not served
  // in place of a new release.
  EXPECT_EQ(requests[0].headers.get("Cache-Control").value_or(""), "no-cache");
}

// Records the events the page would get.
class EventShell final : public ShellContext {
 public:
  // Stored as one text, the name, a space and the arguments, which is the form the tests compare.
  // The lock is needed because the test waits on this list while events may come from another
  // thread.
  void emit(std::string_view name, std::string args) override {
    std::lock_guard guard(mu_);
    events_.emplace_back(std::string(name) + " " + args);
    changed_.notify_all();
  }
  Result<void> openURL(const std::string&) override { return {}; }
  Result<std::string> openFileDialog(const std::string&) override { return std::string(); }
  Result<std::string> saveFileDialog(const std::string&, const std::string&) override { return std::string(); }
  // Goes into the same list as the events, so a test can also check that quitting came after them.
  void quit() override {
    std::lock_guard guard(mu_);
    events_.emplace_back("quit");
    changed_.notify_all();
  }
  // Waits (bounded) until `count` events came; returns what came.
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    // The condition is tested again at each wake-up, so early and spurious ones do no harm. After
    // 30 seconds it returns whatever came, so callers must check the size before using an index.
    changed_.wait_for(lock, 30s, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST_F(Updater, TheWatcherAndTheMethodsTellThePageWhatChanged) {
  serve("1.0.1");
  auto p = process();
  auto shell = std::make_shared<EventShell>();
  BoundMethods methods;
  // The two small functions stand for the application's answers about its account and hidden
  // state. "acc-7" must turn up in the restart arguments below.
  bindUpdateMethods(methods, {p->updater, Context::background(), [] { return std::string("acc-7"); },
                              [] { return false; }, [shell] { shell->quit(); }});
  // Watching begins before the check, while the state is still empty, so the staged release
  // arrives as a change.
  UpdateWatcher watcher(p->updater, shell, Context::background());

  // Goes through the bound methods by name, as a call from the page does, and each of them is
  // called without arguments here.
  auto call = [&](const char* method) { return methods.call(method, boost::json::array{}); };
  EXPECT_EQ(serializeJson(*call("UpdateVersion")), R"("1.0.0")");
  EXPECT_EQ(serializeJson(*call("CheckForUpdate")), R"("1.0.1")");
  // Nothing is emitted while the state is empty, so the first event is the staged release.
  auto events = shell->waitFor(1);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0], R"(mervik-update-state [{"ready":"1.0.1","restart":""}])");

  ASSERT_TRUE(call("RestartForUpdate").has_value());
  EXPECT_EQ(serializeJson(*call("UpdateState")), R"({"ready":"1.0.1","restart":"1.0.1"})");
  events = shell->waitFor(2);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1], R"(mervik-update-state [{"ready":"1.0.1","restart":"1.0.1"}])");

  ASSERT_TRUE(call("ApplyUpdate").has_value());
  events = shell->waitFor(3);
  // Exactly three: a state that did not change must not be sent to the page again.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], "quit");
  EXPECT_EQ(p->updater->restartArguments(), (std::vector<std::string>{"--restart-update-window", "primary", "acc-7"}));
  watcher.stop();
}

// An executable the package manager installed is never downloaded over: a check reports the
// release to the page and stops, and an install or a restart refuses.
TEST_F(Updater, APackagedExecutableOnlyReportsTheRelease) {
  fs::create_directories(dir_.path() / "usr");
  // With this link, "usr/bin/mervik" is a second path to the same executable, as on systems where
  // one folder is a link to the other.
  fs::create_symlink(dir_.path() / "bin", dir_.path() / "usr" / "bin");
  struct Case {
    const char* name;
    const char* file;     // a package list or another file of the dpkg folder
    std::string content;  // its lines
    bool packaged;
  };
  const std::string exe = exe_.string();
  // The path must match as a whole line in a ".list" file, with links resolved. The same file name
  // in another folder, a longer name that begins with the path, and a checksum file that mentions
  // it do not count.
  const Case cases[] = {
      {"listed by its path", "mervik.list", "/.\n" + exe_.parent_path().string() + "\n" + exe + "\n", true},
      {"listed through a link", "mervik.list", (dir_.path() / "usr" / "bin" / "mervik").string() + "\n", true},
      {"another package's file of the same name", "other.list", (dir_.path() / "mervik").string() + "\n", false},
      {"a longer name", "other.list", exe + "-helper\n" + exe + ".list\n", false},
      {"not a package list", "mervik.md5sums", "0123  " + exe + "\n", false},
  };
  serve("1.0.1");
  for (const Case& c : cases) {
    // Cleared in each round so that only the case's own file can decide the answer.
    fs::remove_all(packageInfo_);
    ASSERT_TRUE(dir_.write("dpkg-info/" + std::string(c.file), asBytes(c.content)).has_value());
    // A new updater for each case, made once the list is in place.
    auto p = process();
    EXPECT_EQ(p->updater->packaged(), c.packaged) << c.name;
  }

  fs::remove_all(packageInfo_);
  ASSERT_TRUE(dir_.write("dpkg-info/mervik.list", asBytes(exe + "\n")).has_value());
  auto p = process();
  ASSERT_TRUE(p->updater->packaged());
  // Whatever lies beside it is not this program's to read.
  ASSERT_TRUE(dir_.write("bin/mervik.update-state", asBytes("{damaged")).has_value());
  auto ready = p->updater->checkForUpdate(Context::background());
  // For the user's own copy this damaged state would fail the check. Here it passes, so the file
  // was not read.
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  EXPECT_EQ(*ready, "");
  // The version is announced although the check returns an empty one: the page learns of the
  // release but is offered nothing to install.
  EXPECT_EQ(p->announced, std::vector<std::string>{"1.0.1"});
  EXPECT_TRUE(server_.release().downloadRanges().empty());
  EXPECT_EQ(namesIn(exe_.parent_path()), (std::vector<std::string>{"mervik", "mervik.update-state"}));
  EXPECT_EQ(p->updater->sharedState(), (DesktopUpdateState{"", "", "1.0.1"}));
  // The "packaged" key appears only when it has a value; the last check of this test shows the
  // same text without it.
  EXPECT_EQ(updateStateJson(p->updater->sharedState()), R"({"ready":"","restart":"","packaged":"1.0.1"})");

  // A release staged by hand beside it is not installed either.
  const fs::path staged = this->staged();
  ASSERT_TRUE(dir_.write("bin/" + staged.filename().string(), newProgram_).has_value());
  ReleaseState state;
  state.Ready = served();
  // Now the state and the staged file are both valid, so the package's claim on the executable is
  // the one thing that prevents an install.
  ASSERT_TRUE(writeReleaseState(p->updater->statePath(), state).has_value());
  auto restarted = p->updater->restartForUpdate(Context::background());
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().text(), kUpdateReplaceFailed);
  auto installed = p->updater->installReady(Context::background(), false);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  // No error, but `false`: nothing was installed. `finish` can therefore succeed below, and it
  // does not even start the clean-up.
  EXPECT_FALSE(*installed);
  ASSERT_TRUE(p->updater->finish().has_value());
  EXPECT_TRUE(p->started.empty());
  EXPECT_EQ(readAll(exe_), oldProgram_);

  // Without the package's list it is the user's copy again, and the release staged beside it is ready.
  fs::remove_all(packageInfo_);
  // The state and the staged file were left where they are, so a new updater finds the release
  // ready without a check or a download.
  auto own = process();
  EXPECT_FALSE(own->updater->packaged());
  EXPECT_EQ(updateStateJson(own->updater->sharedState()), R"({"ready":"1.0.1","restart":""})");
}

}  // namespace
}  // namespace mervik
