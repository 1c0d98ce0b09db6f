// When the notification-area icon is there, in-process against a private session bus: the
// settings that need it add it (or fail without a notification area), turning them off
// removes it except while a hidden start is still hidden, and turning minimise-to-tray off
// brings back a window that sat hidden.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "desktop/notifier_watcher.hpp"
#include "shell/gtk/gtk_desktop.hpp"
#include "shell/gtk/tray_icon.hpp"
#include "shell/gtk/window_identity.hpp"
#include "support/temp_dir.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on another thread (as the bridge's workers and the notification area call) while
// this thread, the GTK thread, runs the loop that answers it.
template <typename T>
T whileLoopRuns(std::function<T()> fn) {
  std::optional<T> answer;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    answer = fn();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  return std::move(*answer);
}

// Runs the loop until `done` holds, at most `timeout`.
bool loopUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

class TrayRules : public ::testing::Test {
 protected:
  // `withWatcher` false: a session bus where no notification area runs.
  void start(bool withWatcher, bool hidden) {
    auto started = test::PrivateSessionBus::start();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    bus = std::move(*started);
    // Before anything in this process (its own test process) reaches the session bus or the
    // cache folder.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    if (withWatcher) {
      auto made = test::NotifierWatcher::start(bus->address());
      ASSERT_TRUE(made.has_value()) << made.error().text();
      watcher = std::move(*made);
    }
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    if (hidden) gtk_widget_realize(window);
    else gtk_widget_show_all(window);
    desktop = std::make_shared<shell::GtkDesktop>(
        shell::GtkDesktopOptions{.classPrefix = shell::windowClassPrefix("https://tray.test"), .ringtone = nullptr});
    desktop->attach(GTK_WINDOW(window));
  }

  void TearDown() override {
    if (desktop) desktop->detach();
    if (window) gtk_widget_destroy(window);
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  Result<void> configure(bool notifications, bool minimise) {
    return whileLoopRuns<Result<void>>([&] { return desktop->configure(notifications, minimise); });
  }

  std::optional<test::RegisteredItem> item() {
    return whileLoopRuns<std::optional<test::RegisteredItem>>([&] { return watcher->waitForItem(20s); });
  }

  bool iconShown(const test::RegisteredItem& item) {
    auto status = whileLoopRuns<Result<std::string>>([&] { return watcher->itemProperty(item, "Status"); });
    return status && *status == "Active";
  }

  bool visible() const { return gtk_widget_get_visible(window); }

  test::TempDir cache;
  std::unique_ptr<test::PrivateSessionBus> bus;
  std::unique_ptr<test::NotifierWatcher> watcher;
  GtkWidget* window = nullptr;
  std::shared_ptr<shell::GtkDesktop> desktop;
};

TEST_F(TrayRules, EitherSettingAddsTheIconAndBothOffRemoveIt) {
  MERVIK_REQUIRE_DESKTOP();
  ASSERT_NO_FATAL_FAILURE(start(true, false));
  ASSERT_TRUE(configure(false, false).has_value());
  ASSERT_TRUE(configure(true, false).has_value());
  EXPECT_TRUE(desktop->notificationsWanted());
  auto registered = item();
  ASSERT_TRUE(registered) << "notifications on added no icon";
  EXPECT_TRUE(iconShown(*registered));
  // The painted icon, where the item says its icons are.
  auto themePath = whileLoopRuns<Result<std::string>>([&] { return watcher->itemProperty(*registered, "IconThemePath"); });
  auto iconName = whileLoopRuns<Result<std::string>>([&] { return watcher->itemProperty(*registered, "IconName"); });
  ASSERT_TRUE(themePath.has_value() && iconName.has_value());
  EXPECT_EQ(*themePath, (cache.path() / "Mervik" / "tray").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(*themePath) / (*iconName + ".png")))
      << *themePath << " has no " << *iconName;
  ASSERT_TRUE(configure(false, true).has_value());
  EXPECT_FALSE(desktop->notificationsWanted());
  EXPECT_TRUE(iconShown(*registered));

  // Minimise-to-tray going off brings back the window it had hidden.
  gtk_widget_hide(window);
  ASSERT_TRUE(configure(false, false).has_value());
  EXPECT_TRUE(visible()) << "the window stayed hidden with minimise-to-tray off";
  EXPECT_TRUE(loopUntil([&] { return !iconShown(*registered); }, 20s)) << "the icon stayed with both settings off";
}

TEST_F(TrayRules, AHiddenStartKeepsTheIconUntilTheWindowIsOpened) {
  MERVIK_REQUIRE_DESKTOP();
  ASSERT_NO_FATAL_FAILURE(start(true, true));
  ASSERT_TRUE(desktop->startInTray());
  auto registered = item();
  ASSERT_TRUE(registered);
  ASSERT_TRUE(configure(false, false).has_value());
  EXPECT_TRUE(iconShown(*registered)) << "both settings off removed the icon of a window still hidden";
  EXPECT_FALSE(visible());

  auto clicked = whileLoopRuns<Result<void>>([&] { return watcher->click(*registered, shell::kTrayOpenLabel); });
  ASSERT_TRUE(clicked.has_value()) << clicked.error().text();
  EXPECT_TRUE(loopUntil([&] { return visible(); }, 20s)) << "\"Открыть Mervik\" did not show the window";
  EXPECT_TRUE(loopUntil([&] { return !iconShown(*registered); }, 20s)) << "the icon outlived the hidden start";
}

TEST_F(TrayRules, ARestartedNotificationAreaGetsTheIconBack) {
  MERVIK_REQUIRE_DESKTOP();
  ASSERT_NO_FATAL_FAILURE(start(true, false));
  ASSERT_TRUE(configure(true, false).has_value());
  auto first = item();
  ASSERT_TRUE(first);
  ASSERT_TRUE(watcher->releaseName().has_value());
  // The icon notices that its notification area went.
  ASSERT_TRUE(loopUntil([&] { return !iconShown(*first); }, 20s));
  auto ended = std::move(watcher);
  auto again = test::NotifierWatcher::start(bus->address());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  watcher = std::move(*again);
  auto registered = item();
  ASSERT_TRUE(registered) << "the icon did not come back to the new notification area";
  EXPECT_TRUE(iconShown(*registered));
  EXPECT_TRUE(visible());
}

TEST_F(TrayRules, AWindowHiddenInTheTrayIsShownWhenTheNotificationAreaGoes) {
  MERVIK_REQUIRE_DESKTOP();
  ASSERT_NO_FATAL_FAILURE(start(true, true));
  ASSERT_TRUE(desktop->startInTray());
  ASSERT_TRUE(item());
  ASSERT_FALSE(visible());
  ASSERT_TRUE(watcher->releaseName().has_value());
  EXPECT_TRUE(loopUntil([&] { return visible(); }, 20s)) << "the window stayed hidden without a notification area";
}

TEST_F(TrayRules, WithoutANotificationAreaOnlyMinimisingToTheTrayFails) {
  MERVIK_REQUIRE_DESKTOP();
  ASSERT_NO_FATAL_FAILURE(start(false, false));
  struct Case {
    bool notifications;
    bool minimise;
    bool ok;
  };
  for (const Case c : {Case{false, true, false}, Case{true, true, false}, Case{false, false, true},
                       Case{true, false, true}}) {
    auto configured = configure(c.notifications, c.minimise);
    EXPECT_EQ(configured.has_value(), c.ok) << c.notifications << c.minimise;
    if (!c.ok && !configured) {
      EXPECT_EQ(configured.error().text(), kTrayUnavailable);
    }
  }
  // Popups are wanted without an icon; a refused setting is not kept.
  EXPECT_TRUE(desktop->notificationsWanted());
  EXPECT_FALSE(desktop->startInTray());
  EXPECT_TRUE(visible());
}

}  // namespace
}  // namespace mervik
