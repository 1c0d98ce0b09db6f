// A process killed at random moments while it installs release after release over one
// executable: after every kill the executable is one whole program that runs, the state file
// reads, and every staged release and backup under its final name is whole.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "app/update/release_state.hpp"
#include "reliability/worker_process.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kKills = 50;

// A shell program that prints `name`, padded so that writing it takes a while.
std::string script(const std::string& name) {
  std::string text = "#!/bin/sh\necho " + name + "\nexit 0\n";
  const std::string filler = "# " + std::string(98, name[0]) + "\n";
  while (text.size() < 256 * 1024) text += filler;
  return text;
}

std::string fileText(const fs::path& path) {
  auto bytes = readFileLimited(path, 16 * 1024 * 1024);
  return bytes ? std::string(asText(*bytes)) : std::string();
}

// What the program at `path` prints when run.
std::string runOutput(const fs::path& path) {
  const std::string command = "'" + path.string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "(not started)";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "(exit status " + std::to_string(status) + ")";
  return out;
}

TEST(UpdateKills, TheExecutableStaysWholeAndRunnableWhateverMomentAnInstallIsKilled) {
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(dir.path() / "locks");
  const std::string a = script("A"), b = script("B");
  ASSERT_TRUE(dir.write("programs/a", asBytes(a)).has_value());
  ASSERT_TRUE(dir.write("programs/b", asBytes(b)).has_value());
  ASSERT_TRUE(dir.write("bin/mervik", asBytes(a)).has_value());
  const fs::path exe = bin / "mervik";
  fs::permissions(exe, static_cast<fs::perms>(0755));
  const fs::path errors = dir.path() / "worker-errors.log";
  const std::vector<std::string> args = {exe.string(), (dir.path() / "programs/a").string(),
                                         (dir.path() / "programs/b").string(), (dir.path() / "locks").string()};

  std::mt19937 random(20270103);
  int installs = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    test::WorkerProcess worker = test::startWorker(MERVIK_UPDATE_WORKER, args, errors);
    ASSERT_GT(worker.pid, 0) << "the worker did not start";
    ASSERT_EQ(worker.line(20s), "ready") << "kill " << kill << ": " << fileText(errors);
    // A few whole installs, then a random moment inside the next round.
    const int rounds = std::uniform_int_distribution<int>(0, 2)(random);
    for (int i = 0; i < rounds; ++i) {
      const std::string line = worker.line(20s);
      ASSERT_TRUE(line.starts_with("installed ")) << "kill " << kill << ": the worker stopped: " << fileText(errors);
      ++installs;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
    ASSERT_TRUE(worker.kill()) << "kill " << kill << ": the worker ended by itself: " << fileText(errors);

    const std::string where = "kill " + std::to_string(kill);
    const std::string now = fileText(exe);
    ASSERT_TRUE(now == a || now == b) << where << ": the executable is neither program (" << now.size() << " bytes)";
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << where;
    EXPECT_EQ(runOutput(exe), now == a ? "A\n" : "B\n") << where;
    auto state = readReleaseState(fs::path(exe.string() + ".update-state"));
    ASSERT_TRUE(state.has_value()) << where << ": " << state.error().text();

    // Final names hold whole files: a staged release its manifest's bytes, a backup one of the
    // programs (or nothing yet: the name is reserved before the old program is linked to it).
    // Only the temporary files of a write cut short may hold less.
    for (const auto& entry : fs::directory_iterator(bin)) {
      const std::string name = entry.path().filename().string();
      if (name == "mervik" || name == "mervik.update-state" || name.starts_with(".mervik-update-")) continue;
      const std::string bytes = fileText(entry.path());
      if (name.starts_with("mervik.update-old-")) {
        EXPECT_TRUE(bytes.empty() || bytes == a || bytes == b) << where << ": backup " << name;
      } else if (name.starts_with("mervik.update-1.0.")) {
        EXPECT_TRUE(name.ends_with("-" + hexEncode(sha256(asBytes(bytes))))) << where << ": staged " << name;
      } else {
        ADD_FAILURE() << where << ": unexpected " << name;
      }
    }
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
  EXPECT_GT(installs, 0);
  std::cout << "update kills: " << kKills << " kills, " << installs << " installs reported\n";
}

}  // namespace
}  // namespace mervik
