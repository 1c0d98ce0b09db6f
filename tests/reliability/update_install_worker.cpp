// The process the update kill test kills: it stages and installs release after release over one
// executable, the builds alternating between two programs, as a run of updates would, and
// removes the backups earlier installs left. It never stops by itself.
//
// Usage: reliability_update_worker EXECUTABLE PROGRAM_A PROGRAM_B LOCK_FOLDER. Release N is
// PROGRAM_A for odd N and PROGRAM_B for even N, signed with the devserver's test key. Writes
// "ready" once, then "installed N" after each install.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/update/desktop_updater.hpp"
#include "app/update/update_version.hpp"
#include "devserver/release/release_test_key.hpp"
#include "platform/linux/named_locks.hpp"
#include "update/update_fixture.hpp"
#include "util/atomic_file.hpp"

namespace {

using namespace mervik;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "update worker: %s\n", what.c_str());
  std::exit(2);
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(3);
}

Bytes program(const fs::path& path) {
  auto bytes = readFileLimited(path, 64 * 1024 * 1024);
  if (!bytes) die(bytes.error().text());
  return std::move(*bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: reliability_update_worker EXECUTABLE PROGRAM_A PROGRAM_B LOCK_FOLDER");
  const fs::path executable = argv[1];
  const Bytes programs[2] = {program(argv[3]), program(argv[2])};
  auto made = linuxNamedLocks(argv[4]);
  if (!made) die(made.error().text());
  const std::shared_ptr<NamedLocks> locks = std::move(*made);
  const fs::path statePath = executable.string() + ".update-state";
  say("ready");
  while (true) {
    // Each round is a fresh process's view: the executable as it is now is the original.
    UpdaterOptions o;
    o.executable = executable;
    o.version = "0.0.1";
    o.publicKeyBase64 = devserver::kReleaseTestPublicKey;
    o.platform = "linux-amd64";
    o.downloadPath = "/downloads/mervik-linux-amd64";
    o.origin = []() -> Result<std::string> { return fail("no website in this worker"); };
    o.locks = locks;
    o.start = [](const fs::path&, const std::vector<std::string>&) -> Result<void> { return {}; };
    o.packageInfoFolders = {executable.parent_path() / "no-package-lists"};
    auto updater = DesktopUpdater::newUpdater(std::move(o));
    if (!updater) die(updater.error().text());
    // Backups of earlier rounds, which no process runs from.
    if (auto cleaned = (*updater)->cleanupBackup(Context::background()); !cleaned) die(cleaned.error().text());

    auto state = readReleaseState(statePath);
    if (!state) die("reading the state: " + state.error().text());
    int next = 1;
    if (!state->Ready.Version.empty()) next = std::stoi(state->Ready.Version.substr(state->Ready.Version.rfind('.') + 1)) + 1;
    const Bytes& bytes = programs[next % 2];
    const ReleaseManifest release = test::signedManifest("1.0." + std::to_string(next), bytes, "linux-amd64");

    if (auto staged = writeUpdateFile((*updater)->stagedPath(release), bytes, 0755); !staged) die(staged.error().text());
    {
      auto held = locks->lock(Context::background(), (*updater)->path().string() + kStateLockSuffix);
      if (!held) die(held.error().text());
      auto current = readReleaseState(statePath);
      if (!current) die(current.error().text());
      const ReleaseManifest superseded = current->Ready;
      current->Ready = release;
      if (auto written = writeReleaseState(statePath, *current); !written) die(written.error().text());
      // As a check does: the release it replaces as the staged one is deleted.
      if (!superseded.Version.empty() && superseded != release) {
        std::error_code ec;
        fs::remove((*updater)->stagedPath(superseded), ec);
      }
    }
    auto installed = (*updater)->installReady(Context::background(), false);
    if (!installed) die("install " + release.Version + ": " + installed.error().text());
    say("installed " + std::to_string(next));
  }
}
