// The notification-area icon of the real executable, against a private session bus with a
// StatusNotifierWatcher the test serves: a hidden start registers the icon and stays hidden,
// the menu opens the window and quits; without a watcher a hidden start shows the window.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "desktop/notifier_watcher.hpp"
#include "desktop/x11_windows.hpp"
#include "platform/linux/child_process.hpp"
#include "shell/gtk/tray_icon.hpp"
#include "shell/gtk/window_identity.hpp"
#include "support/platform_fakes.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// Launches the executable as a child process and watches it from outside: the icon and its menu
// through a notifier watcher on a private bus, the window through the X display. The tests that
// click a menu entry share startInTray, which fills a TrayStart with a process already proven to
// be hidden behind its icon. The test without a watcher launches its children itself, because
// startInTray insists on a registered icon. kOrigin goes both into the child's environment and
// into the instance name that windowOf looks for, so the two have to stay the same value.
constexpr const char* kOrigin = "http://127.0.0.1:9";

// DISPLAY has to be the display windowOf searches, or the child's window would never be found.
std::vector<std::pair<std::string, std::string>> environmentFor(const test::FakeFolders& folders,
                                                                const std::string& bus) {
  return {{"HOME", folders.home().string()},
          {"XDG_CONFIG_HOME", folders.config().string()},
          {"XDG_CACHE_HOME", folders.cache().string()},
          {"XDG_DATA_HOME", folders.data().string()},
          {"XDG_RUNTIME_DIR", folders.runtime()->string()},
          {"MERVIK_WEB_ORIGIN", kOrigin},
          {"MERVIK_DISABLE_GPU", "1"},
          {"DBUS_SESSION_BUS_ADDRESS", bus},
          {"WAYLAND_DISPLAY", ""},
          {"DISPLAY", test::desktopSession().display}};
}

// The pid at the end keeps apart windows of processes started with the same origin: pid 4711 gives
// the prefix followed by "4711".
std::string instanceOf(int pid) { return shell::windowClassPrefix(kOrigin) + std::to_string(pid); }

// Empty when no match turns up within 25 s. With `viewable` false the caller still has to look at
// the returned window's own viewable flag, as startInTray does.
std::optional<test::XWindowInfo> windowOf(int pid, bool viewable) {
  const std::string instance = instanceOf(pid);
  return test::waitForWindow(
      test::desktopSession().display, [&](const test::XWindowInfo& w) { return w.instance == instance; }, 25s,
      viewable);
}

// A hidden start of the executable with a notification area: the process, its registered icon
// (checked to be the one of this process, with its menu) and the window still hidden.
struct TrayStart {
  // Members are destroyed from the last to the first, so the child's handle goes before the
  // folders, the watcher and the bus it was started with.
  std::unique_ptr<test::PrivateSessionBus> bus;
  std::unique_ptr<test::NotifierWatcher> watcher;
  test::FakeFolders folders;
  std::unique_ptr<ChildProcess> child;
  test::RegisteredItem item;
};

// Returns void and fills its argument because a failed ASSERT leaves only this function. Callers
// wrap it in ASSERT_NO_FATAL_FAILURE, or they would go on with null pointers.
void startInTray(TrayStart& start) {
  auto bus = test::PrivateSessionBus::start();
  ASSERT_TRUE(bus.has_value()) << bus.error().text();
  start.bus = std::move(*bus);
  // The watcher has to be up before the child starts: a hidden start that finds none shows its
  // window instead.
  auto watcher = test::NotifierWatcher::start(start.bus->address());
  ASSERT_TRUE(watcher.has_value()) << watcher.error().text();
  start.watcher = std::move(*watcher);
  auto launcher = linuxProcessLauncher();
  auto child = launcher->start(
      ChildCommand{MERVIK_EXECUTABLE, {"--autostart-in-tray"}, environmentFor(start.folders, start.bus->address())});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  start.child = std::move(*child);

  // The child's whole start-up falls within this wait.
  auto item = start.watcher->waitForItem(40s);
  ASSERT_TRUE(item) << "no notification-area icon registered";
  start.item = *item;
  auto title = start.watcher->itemProperty(*item, "Title");
  ASSERT_TRUE(title.has_value()) << title.error().text();
  EXPECT_EQ(*title, "Mervik");
  auto status = start.watcher->itemProperty(*item, "Status");
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(*status, "Active");
  auto entries = start.watcher->menu(*item);
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  std::vector<std::string> labels;
  for (const auto& e : *entries) labels.push_back(e.label);
  // Compares the whole list, so an extra entry or a changed order fails too.
  EXPECT_EQ(labels, (std::vector<std::string>{shell::kTrayOpenLabel, shell::kTrayQuitLabel}));

  // The icon is added at the start-in-tray decision, so the window's state is final here.
  auto hidden = windowOf(start.child->pid(), false);
  ASSERT_TRUE(hidden) << "the process made no window";
  EXPECT_FALSE(hidden->viewable) << "a hidden start showed its window";
}

TEST(TrayIcon, AHiddenStartStaysInTheTrayUntilOpenedWhichShowsTheWindowAndDropsTheIcon) {
  MERVIK_REQUIRE_DESKTOP();
  TrayStart start;
  ASSERT_NO_FATAL_FAILURE(startInTray(start));
  ASSERT_TRUE(start.watcher->click(start.item, shell::kTrayOpenLabel).has_value());
  auto shown = windowOf(start.child->pid(), true);
  ASSERT_TRUE(shown) << "\"" << shell::kTrayOpenLabel << "\" did not show the window";
  EXPECT_EQ(shown->title, "Mervik");
  EXPECT_FALSE(start.child->exitStatus()) << "opening the window ended the process";
  // Neither setting asks for the icon any more: it leaves the bus.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A failed read counts as the icon being gone, since an item that left the bus cannot answer.
  // The loop ends on an error, on a status other than "Active" or after 20 s, and the last answer
  // is the one judged.
  Result<std::string> status = start.watcher->itemProperty(start.item, "Status");
  while (status && *status == "Active" && std::chrono::steady_clock::now() < deadline) {
    status = start.watcher->itemProperty(start.item, "Status");
  }
  EXPECT_FALSE(status && *status == "Active") << "the icon stayed after the window was opened";
  // A process that died would also take its icon off the bus, so the check above proves nothing
  // without this one.
  EXPECT_FALSE(start.child->exitStatus()) << "the process ended";
}

TEST(TrayIcon, QuitFromTheMenuEndsTheProcess) {
  MERVIK_REQUIRE_DESKTOP();
  TrayStart start;
  ASSERT_NO_FATAL_FAILURE(startInTray(start));
  // The process may end before it answers the click.
  auto quit = start.watcher->click(start.item, shell::kTrayQuitLabel, false);
  ASSERT_TRUE(quit.has_value()) << quit.error().text();
  auto ended = start.child->wait(Context::background().withTimeout(30s));
  ASSERT_TRUE(ended.has_value()) << "\"" << shell::kTrayQuitLabel << "\" did not end the process";
  // The wait shows only that the process ended; this tells a normal exit from a crash or an error
  // code.
  EXPECT_TRUE(ended->success()) << "exit " << ended->value << (ended->signaled ? " (signal)" : "");
}

TEST(TrayIcon, WithoutANotificationAreaAHiddenStartShowsTheWindow) {
  MERVIK_REQUIRE_DESKTOP();
  auto bus = test::PrivateSessionBus::start();
  ASSERT_TRUE(bus.has_value()) << bus.error().text();
  struct Case {
    const char* what;
    std::string address;
  };
  // In the first case the bus answers but nobody serves the watcher's name; in the second no bus
  // can be reached at all.
  const Case cases[] = {
      {"a session bus without a watcher", (*bus)->address()},
      {"no session bus", "unix:path=/nonexistent"},
  };
  auto launcher = linuxProcessLauncher();
  for (const auto& c : cases) {
    // New folders for each launch, so the second start finds nothing the first one left behind.
    test::FakeFolders folders;
    auto child =
        launcher->start(ChildCommand{MERVIK_EXECUTABLE, {"--autostart-in-tray"}, environmentFor(folders, c.address)});
    ASSERT_TRUE(child.has_value()) << c.what << ": " << child.error().text();
    auto shown = windowOf((*child)->pid(), true);
    // Not an ASSERT: the child still has to be killed and the next case run.
    EXPECT_TRUE(shown) << c.what << ": the window stayed hidden with nowhere to live";
    (*child)->kill();
  }
}

}  // namespace
}  // namespace mervik
