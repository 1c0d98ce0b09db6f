// The real executable: its window on the private display (name, class, size, the per-process
// web view folder) and its exit status in the modes that open no window.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "desktop/x11_windows.hpp"
#include "platform/linux/child_process.hpp"
#include "shell/gtk/window_identity.hpp"
#include "support/platform_fakes.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Nothing listens on the discard port: the client never reaches a service.
constexpr const char* kOrigin = "http://127.0.0.1:9";

// Points the home, XDG and runtime folders into the fake ones, so the program does not touch the
// user's own data. The D-Bus address leads nowhere, which keeps it off the real session bus, and
// WAYLAND_DISPLAY is blank so that display alone decides where a window can open. Processes given
// the same folders see each other's web view folder.
std::vector<std::pair<std::string, std::string>> environmentFor(const test::FakeFolders& folders,
                                                                const std::string& display) {
  return {{"HOME", folders.home().string()},
          {"XDG_CONFIG_HOME", folders.config().string()},
          {"XDG_CACHE_HOME", folders.cache().string()},
          {"XDG_DATA_HOME", folders.data().string()},
          {"XDG_RUNTIME_DIR", folders.runtime()->string()},
          {"MERVIK_WEB_ORIGIN", kOrigin},
          {"MERVIK_DISABLE_GPU", "1"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
          {"WAYLAND_DISPLAY", ""},
          {"DISPLAY", display}};
}

std::optional<test::XWindowInfo> windowOf(int pid) {
  // The instance name ends in the process id, which tells apart the windows of two processes on
  // the same display. For process 4321 it is the prefix for this origin followed by 4321.
  const std::string instance = shell::windowClassPrefix(kOrigin) + std::to_string(pid);
  return test::waitForWindow(
      test::desktopSession().display, [&](const test::XWindowInfo& w) { return w.instance == instance; }, 25s);
}

TEST(ExecutableWindow, TheFirstProcessKeepsTheClassAndTheLastingFolderALaterOneGetsItsOwn) {
  MERVIK_REQUIRE_DESKTOP();
  test::FakeFolders folders;
  auto launcher = linuxProcessLauncher();
  const auto environment = environmentFor(folders, test::desktopSession().display);
  auto first = launcher->start(ChildCommand{MERVIK_EXECUTABLE, {}, environment});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // Waiting for this window before the second launch settles which process is first. The first one
  // then has to stay alive while the later one starts, or there would be nothing to tell them
  // apart.
  auto firstWindow = windowOf((*first)->pid());
  ASSERT_TRUE(firstWindow) << "the first process showed no window";
  EXPECT_EQ(firstWindow->title, "Mervik");
  EXPECT_EQ(firstWindow->className, "Mervik");
  EXPECT_EQ(firstWindow->width, 1200);
  EXPECT_EQ(firstWindow->height, 790);
  EXPECT_EQ(firstWindow->minWidth, 780);
  EXPECT_EQ(firstWindow->minHeight, 540);
  EXPECT_TRUE(fs::is_directory(folders.data() / "Mervik" / "webview"));

  // Uses the same environment, and so the same folders, as the first process; only then does it
  // have to fall back to a class and folder of its own.
  auto later = launcher->start(ChildCommand{MERVIK_EXECUTABLE, {}, environment});
  ASSERT_TRUE(later.has_value()) << later.error().text();
  const int laterPid = (*later)->pid();
  auto laterWindow = windowOf(laterPid);
  ASSERT_TRUE(laterWindow) << "the later process showed no window";
  EXPECT_EQ(laterWindow->className, "Mervik.Window." + std::to_string(laterPid));
  EXPECT_EQ(laterWindow->title, "Mervik");
  // This folder is in the cache, not in the data folder, and carries the process id: process 4321
  // would use Mervik/webview-4321.
  const fs::path ownFolder = folders.cache() / "Mervik" / ("webview-" + std::to_string(laterPid));
  EXPECT_TRUE(fs::is_directory(ownFolder));

  for (auto* process : {first->get(), later->get()}) {
    ASSERT_EQ(::kill(process->pid(), SIGTERM), 0);
    // SIGTERM has to lead to an orderly exit with a successful status. The wait must also come
    // before the folder check below, since the process removes its folder on its way out.
    auto status = process->wait(Context::background().withTimeout(20s));
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_TRUE(status->success()) << "exit " << status->value << (status->signaled ? " (signal)" : "");
  }
  EXPECT_FALSE(fs::exists(ownFolder)) << "the per-process folder outlived its process";
  EXPECT_TRUE(fs::is_directory(folders.data() / "Mervik" / "webview"));
}

// Needs no running desktop, so it does not ask for one and also runs on machines without Xvfb.
TEST(ExecutableWindow, ExitStatusIsOneOnlyWhenTheWindowCannotRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string display;
    int status;
  };
  // The clean-up row has no display either and still expects 0, so that mode must finish without
  // trying to open a window. The last row names a display, but no server answers there.
  const Case cases[] = {
      {"clean-up mode", {"--cleanup-update-backup"}, "", 0},
      {"no display", {}, "", 1},
      {"no display, hidden start", {"--autostart-in-tray"}, "", 1},
      {"no display, empty account id is a normal start", {"--account-window", ""}, "", 1},
      {"a display nobody serves", {}, ":4093", 1},
  };
  auto launcher = linuxProcessLauncher();
  for (const auto& c : cases) {
    // New folders for each row, so that nothing left by one run can affect the next.
    test::FakeFolders folders;
    auto child = launcher->start(ChildCommand{MERVIK_EXECUTABLE, c.args, environmentFor(folders, c.display)});
    ASSERT_TRUE(child.has_value()) << c.name << ": " << child.error().text();
    // None of these modes writes to standard output.
    auto line = (*child)->readLine(Context::background(), 20s);
    ASSERT_FALSE(line.has_value()) << c.name << " wrote " << *line;
    // The error must be the end of output. A timeout would also give no line, but it would mean
    // that the program is still running.
    EXPECT_TRUE(is(line.error(), errChildOutputEnded)) << c.name << ": " << line.error().text();
    auto status = (*child)->wait(Context::background().withTimeout(20s));
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().text();
    // Checked apart from the value, so that death by a signal cannot pass for an ordinary exit
    // status.
    EXPECT_FALSE(status->signaled) << c.name;
    EXPECT_EQ(status->value, c.status) << c.name;
  }
}

}  // namespace
}  // namespace mervik
