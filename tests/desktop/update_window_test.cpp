// The update check in the desktop window: the page in WebKitGTK asks the backend at start, which
// fetches and stages the devserver's release beside the executable.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "devserver/dev_server.hpp"
#include "devserver/release/release_server.hpp"
#include "platform/linux/child_process.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Offers a made-up release from a devserver in this process, launches a copy of the executable
// against it and polls the disk for the result. Nothing drives the page: after the launch the work
// is the child's, and the test sees only the state file and the staged file next to the copy. The
// release has to be set before the launch because the check happens at start, and the child is
// stopped before the staged bytes are compared.
TEST(UpdateWindow, ThePageChecksAtStartAndTheReleaseIsStaged) {
  MERVIK_REQUIRE_DESKTOP();
  devserver::DevServer server{devserver::DevServerOptions{}};
  ASSERT_TRUE(server.start().has_value());
  // Not a program: the process is killed before anything could install it.
  Bytes release(200 * 1024);
  // Keeps the low byte: index 0 gives 7, 1 gives 38, and 9 gives 286, stored as 30. The pattern
  // runs through all 256 values before it repeats.
  for (std::size_t i = 0; i < release.size(); ++i) release[i] = static_cast<std::uint8_t>(i * 31 + 7);
  devserver::ReleaseSettings settings;
  settings.executable = release;
  settings.version = "65535.0.0";
  server.release().set(settings);

  test::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  const fs::path exe = dir.path() / "bin" / "mervik";
  // The update files are written beside the executable, so a copy keeps them in the temporary
  // folder. copy_file does not create the "bin" folder itself.
  fs::copy_file(MERVIK_EXECUTABLE, exe);
  // The name carries the version and the 64 hex digits of the release's hash, so a file staged
  // from other bytes would not be found under it.
  const fs::path staged = exe.string() + ".update-65535.0.0-" + hexEncode(sha256(release));

  test::FakeFolders folders;
  auto launcher = linuxProcessLauncher();
  auto child = launcher->start(ChildCommand{exe,
                                            {},
                                            {{"HOME", folders.home().string()},
                                             {"XDG_CONFIG_HOME", folders.config().string()},
                                             {"XDG_CACHE_HOME", folders.cache().string()},
                                             {"XDG_DATA_HOME", folders.data().string()},
                                             {"XDG_RUNTIME_DIR", folders.runtime()->string()},
                                             {"MERVIK_WEB_ORIGIN", server.origin()},
                                             {"MERVIK_DISABLE_GPU", "1"},
                                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                             {"WAYLAND_DISPLAY", ""},
                                             {"DISPLAY", test::desktopSession().display}}});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  // Bounded wait for the other process's work: the page loads, checks and the download runs.
  const fs::path state = exe.string() + ".update-state";
  bool ready = false;
  // 1200 rounds of 50 ms give the child about 60 s.
  for (int i = 0; i < 1200 && !ready; ++i) {
    auto text = readFileLimited(state, 4096);
    // Both signs are needed: the state file names the version, and the staged file exists under
    // its final name. A state file that cannot be read yet just means another round.
    ready = text && asText(*text).find("65535.0.0") != std::string_view::npos && fs::exists(staged);
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  (*child)->kill();
  // Comes before the check of `ready`, so a failed run leaves no process behind.
  ASSERT_TRUE((*child)->wait(Context::background().withTimeout(20s)).has_value());
  ASSERT_TRUE(ready) << "the window's page never staged the release";
  // One byte more than the release, 204801, so a staged file that is too long cannot be cut down
  // to a match.
  auto stagedBytes = readFileLimited(staged, release.size() + 1);
  ASSERT_TRUE(stagedBytes.has_value());
  EXPECT_EQ(*stagedBytes, release);
}

}  // namespace
}  // namespace mervik
