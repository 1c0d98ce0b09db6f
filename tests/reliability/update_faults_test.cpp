// The updater failed at each of its file and network steps in turn: the check that downloads
// and stages a release, and the install over the executable. After every fault the error has a
// text, the executable is whole (the old program or the new one, never a mix), nothing sits
// half-written under a final name, the state file reads, and the next attempt completes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/update/desktop_updater.hpp"
#include "app/update/update_download.hpp"
#include "devserver/dev_server.hpp"
#include "devserver/release/release_server.hpp"
#include "platform/linux/named_locks.hpp"
#include "reliability/fault_sweep.hpp"
#include "support/temp_dir.hpp"
#include "update/update_fixture.hpp"
#include "util/atomic_file.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kFilesAndNetwork = static_cast<unsigned>(FaultKind::File) | static_cast<unsigned>(FaultKind::Network);
constexpr int kMaxSteps = 400;
constexpr fs::perms kProgramMode = static_cast<fs::perms>(0750);

Bytes contents(const fs::path& path) {
  auto bytes = readFileLimited(path, 16 * 1024 * 1024);
  return bytes ? std::move(*bytes) : Bytes{};
}

class UpdateFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kFaultPoints) GTEST_SKIP() << "this build has no fault points (MERVIK_FAULT_POINTS)";
    ASSERT_TRUE(server_.start().has_value());
    devserver::ReleaseSettings s;
    s.executable = newProgram_;
    s.version = "1.0.2";
    server_.release().set(std::move(s));
  }

  // A fresh executable folder holding the old program, and an updater of version 1.0.0 on it.
  void fresh() {
    updater_.reset();
    dir_ = std::make_unique<test::TempDir>();
    fs::create_directories(dir_->path() / "bin");
    fs::create_directories(dir_->path() / "locks");
    exe_ = dir_->path() / "bin" / "mervik";
    ASSERT_TRUE(dir_->write("bin/mervik", oldProgram_).has_value());
    fs::permissions(exe_, kProgramMode);
    UpdaterOptions o;
    o.executable = exe_;
    o.version = "1.0.0";
    o.publicKeyBase64 = devserver::kReleaseTestPublicKey;
    o.platform = "linux-amd64";
    o.downloadPath = devserver::kDefaultReleaseDownloadPath;
    o.origin = [this]() -> Result<std::string> { return server_.origin(); };
    auto locks = linuxNamedLocks(dir_->path() / "locks");
    ASSERT_TRUE(locks.has_value()) << locks.error().text();
    o.locks = std::move(*locks);
    o.http = updateHttpOptions();
    o.http.proxy = ProxyMode::None;
    o.start = [](const fs::path&, const std::vector<std::string>&) -> Result<void> { return {}; };
    o.packageInfoFolders = {dir_->path() / "dpkg-info"};
    auto made = DesktopUpdater::newUpdater(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    updater_ = std::move(*made);
  }

  // An earlier release 1.0.1 staged and recorded, so a check also supersedes it.
  void stageEarlier() {
    const ReleaseManifest earlier = test::signedManifest("1.0.1", earlierProgram_, "linux-amd64");
    ASSERT_TRUE(dir_->write("bin/" + updater_->stagedPath(earlier).filename().string(), earlierProgram_).has_value());
    ReleaseState state;
    state.Ready = earlier;
    ASSERT_TRUE(writeReleaseState(updater_->statePath(), state).has_value());
  }

  // The release the server offers, staged and recorded as ready.
  void stageRelease() {
    ASSERT_TRUE(dir_->write("bin/" + updater_->stagedPath(release()).filename().string(), newProgram_).has_value());
    ReleaseState state;
    state.Ready = release();
    ASSERT_TRUE(writeReleaseState(updater_->statePath(), state).has_value());
  }

  ReleaseManifest release() const { return test::signedManifest("1.0.2", newProgram_, "linux-amd64"); }

  // The files of the executable's folder, apart from the executable and the state file, each
  // with what it must hold: a write in progress is never left, a staged name holds its whole
  // release and a backup the whole old program.
  void checkFolder(const std::string& where) const {
    const ReleaseManifest earlier = test::signedManifest("1.0.1", earlierProgram_, "linux-amd64");
    for (const auto& entry : fs::directory_iterator(exe_.parent_path())) {
      const fs::path& path = entry.path();
      const std::string name = path.filename().string();
      if (path == exe_ || path == updater_->statePath()) continue;
      if (path == updater_->stagedPath(release())) {
        EXPECT_EQ(contents(path), newProgram_) << where << ": a partial staged release";
      } else if (path == updater_->stagedPath(earlier)) {
        EXPECT_EQ(contents(path), earlierProgram_) << where << ": the earlier staged release changed";
      } else if (name.starts_with("mervik.update-old-")) {
        EXPECT_EQ(contents(path), oldProgram_) << where << ": a backup that is not the old program: " << name;
      } else {
        ADD_FAILURE() << where << ": left behind: " << name;
      }
    }
  }

  // The executable is one whole program with its mode, and the state file reads.
  void checkExecutable(const std::string& where) const {
    const Bytes now = contents(exe_);
    EXPECT_TRUE(now == oldProgram_ || now == newProgram_) << where << ": the executable is neither program";
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, kProgramMode) << where;
    auto state = readReleaseState(updater_->statePath());
    EXPECT_TRUE(state.has_value()) << where << ": " << state.error().text();
  }

  devserver::DevServer server_{devserver::DevServerOptions{}};
  std::unique_ptr<test::TempDir> dir_;
  fs::path exe_;
  std::shared_ptr<DesktopUpdater> updater_;
  const Bytes oldProgram_ = test::programBytes(3000, 1);
  const Bytes earlierProgram_ = test::programBytes(2000, 3);
  // Two ranges, the second one short.
  const Bytes newProgram_ = test::programBytes(kUpdateRangeSize + 5000, 2);
};

// The check: the manifest, the ranged download, staging and the state file.
TEST_F(UpdateFaults, CheckDownloadAndStaging) {
  struct Case {
    const char* name;
    bool earlier;  // a release 1.0.1 is staged before the check
  };
  for (const Case c : {Case{"update check", false}, Case{"update check over a staged release", true}}) {
    test::sweepFaults(
        c.name, kFilesAndNetwork, kMaxSteps,
        [&] {
          fresh();
          if (c.earlier) stageEarlier();
        },
        [&] { return updater_->check(Context::background(), nullptr); },
        [&](int n, const Result<void>& result, bool) {
          const std::string where = std::string(c.name) + " fault " + std::to_string(n);
          EXPECT_EQ(contents(exe_), oldProgram_) << where << ": a check changed the executable";
          checkExecutable(where);
          checkFolder(where);
          auto state = readReleaseState(updater_->statePath());
          ASSERT_TRUE(state.has_value()) << where;
          if (result) {
            EXPECT_EQ(state->Ready, release()) << where;
          }
          // Whatever the fault left, the next check completes and stages the release.
          auto again = updater_->check(Context::background(), nullptr);
          ASSERT_TRUE(again.has_value()) << where << ": the check after it: " << again.error().text();
          EXPECT_EQ(contents(updater_->stagedPath(release())), newProgram_) << where;
          auto after = readReleaseState(updater_->statePath());
          ASSERT_TRUE(after.has_value()) << where;
          EXPECT_EQ(after->Ready, release()) << where;
          checkFolder(where + ", then checked again");
        });
  }
}

// The install: the staged file renamed over the executable, the backup and the state file.
TEST_F(UpdateFaults, Install) {
  test::sweepFaults(
      "update install", kFilesAndNetwork, kMaxSteps,
      [&] {
        fresh();
        stageRelease();
      },
      [&]() -> Result<void> {
        auto installed = updater_->installReady(Context::background(), true);
        if (!installed) return fail(installed.error());
        return {};
      },
      [&](int n, const Result<void>& result, bool) {
        const std::string where = "update install fault " + std::to_string(n);
        checkExecutable(where);
        checkFolder(where);
        if (result) {
          EXPECT_EQ(contents(exe_), newProgram_) << where;
          auto state = readReleaseState(updater_->statePath());
          ASSERT_TRUE(state.has_value()) << where;
          EXPECT_EQ(state->Installed, release()) << where;
          EXPECT_EQ(state->Restart, "1.0.2") << where;
        }
        // The next attempt installs it, and the restart finds the new program in place.
        auto again = updater_->installReady(Context::background(), true);
        ASSERT_TRUE(again.has_value()) << where << ": the install after it: " << again.error().text();
        EXPECT_EQ(contents(exe_), newProgram_) << where;
        EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, kProgramMode) << where;
        auto restart = updater_->verifyRestart(Context::background());
        EXPECT_TRUE(restart.has_value()) << where << ": " << restart.error().text();
        checkFolder(where + ", then installed again");
      });
}

}  // namespace
}  // namespace mervik
