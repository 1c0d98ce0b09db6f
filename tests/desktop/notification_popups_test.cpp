// The painted popups on a real display: three stacked cards in the bottom-right corner with
// the sizes and gaps of their layout, the footer and colours sampled from their pixels, a call
// card's buttons answering once through xdotool clicks, and popups going away when their
// calls end or notifications are turned off.

#include <gtest/gtest.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "desktop/x11_windows.hpp"
#include "platform/linux/child_process.hpp"
#include "shell/gtk/banner_setting.hpp"
#include "shell/gtk/gtk_desktop.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace mervik {
namespace {

using namespace std::chrono_literals;

struct Placed {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
};

// Runs `fn` on another thread, as the bridge's workers call, while this (the GTK) thread runs
// the loop that answers it.
template <typename T>
T offThread(std::function<T()> fn) {
  std::optional<T> answer;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    answer = fn();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  return std::move(*answer);
}

bool isPopupTitle(const std::string& title) { return title.rfind("Mervik · ", 0) == 0; }

// A popup may go between listing the windows and asking for its geometry.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// A double click at (x, y) in `window`: both clicks reach the X server before the popup
// handles the first.
bool doubleClick(unsigned long window, int x, int y) {
  auto child = linuxProcessLauncher()->start(ChildCommand{
      "/usr/bin/xdotool",
      {"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y), "click", "--repeat", "2",
       "--delay", "1", "1"},
      {{"DISPLAY", test::desktopSession().display}}});
  if (!child) return false;
  auto status = (*child)->wait(Context::background().withTimeout(10s));
  return status && status->success();
}

class Popups : public ::testing::Test {
 protected:
  void SetUp() override {
    MERVIK_REQUIRE_DESKTOP();
    // The user's own "do not disturb" must not hide the popups under test.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    observer = XOpenDisplay(test::desktopSession().display.c_str());
    ASSERT_NE(observer, nullptr);
    screenWidth = DisplayWidth(observer, DefaultScreen(observer));
    screenHeight = DisplayHeight(observer, DefaultScreen(observer));
    // The main window stays hidden (in the background), so popups show.
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    desktop = std::make_shared<shell::GtkDesktop>(shell::GtkDesktopOptions{.classPrefix = "MervikWindow-popups-", .ringtone = nullptr});
    desktop->attach(GTK_WINDOW(window));
    ASSERT_TRUE(offThread<Result<void>>([&] { return desktop->configure(true, false); }).has_value());
    // Keeps the loop waking while a test waits for the display.
    ticker = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  }

  void TearDown() override {
    if (ticker) g_source_remove(ticker);
    if (desktop) desktop->detach();
    if (window) gtk_widget_destroy(window);
    if (observer) XCloseDisplay(observer);
  }

  Result<void> notify(std::string title, std::string body, std::string chatKey, std::string callKey) {
    ActivityNotification n;
    n.title = std::move(title);
    n.body = std::move(body);
    n.chatKey = std::move(chatKey);
    n.callKey = std::move(callKey);
    if (!n.callKey.empty()) n.respond = [this](bool accept) { answers.push_back(accept); };
    if (!n.chatKey.empty()) n.openChat = [this, key = n.chatKey] { opened.push_back(key); };
    return offThread<Result<void>>([&] { return desktop->notifyActivity(std::move(n)); });
  }

  // The popups on screen, top first.
  std::vector<Placed> popups() {
    gdk_display_sync(gdk_display_get_default());
    std::vector<Placed> out;
    auto windows = test::topLevelWindows(test::desktopSession().display);
    if (!windows) return out;
    for (const auto& w : *windows) {
      if (!w.viewable || !isPopupTitle(w.title)) continue;
      XWindowAttributes a{};
      XSync(observer, False);
      auto previous = XSetErrorHandler(ignoreErrors);
      const bool known = XGetWindowAttributes(observer, w.id, &a);
      XSync(observer, False);
      XSetErrorHandler(previous);
      if (known) out.push_back({w.id, w.title, a.x, a.y, a.width, a.height});
    }
    std::sort(out.begin(), out.end(), [](const Placed& a, const Placed& b) { return a.y < b.y; });
    return out;
  }

  // Runs the loop until `done` holds or 10 s pass.
  bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, TRUE);
    }
    return true;
  }

  // Waits until the popup shows `colour` at (x, y) (it paints on the next frame).
  bool showsColour(const Placed& p, int x, int y, test::Rgb colour, const std::string& name) {
    std::optional<test::Rgb> last;
    const bool ok = waitUntil([&] {
      auto shot = test::captureWindow(test::desktopSession().display, p.id, test::artifactFolder() / (name + ".png"));
      if (!shot || x >= shot->width || y >= shot->height) return false;
      last = shot->at(x, y);
      return last->r == colour.r && last->g == colour.g && last->b == colour.b;
    });
    if (!ok && last) ADD_FAILURE() << name << " at " << x << "," << y << ": " << int(last->r) << "," << int(last->g) << "," << int(last->b);
    return ok;
  }

  Display* observer = nullptr;
  int screenWidth = 0, screenHeight = 0;
  GtkWidget* window = nullptr;
  std::shared_ptr<shell::GtkDesktop> desktop;
  guint ticker = 0;
  std::vector<bool> answers;
  std::vector<std::string> opened;
};

TEST_F(Popups, ThreeStackInTheCornerTheRestWaitAndTheLowestShowsTheCount) {
  for (const char* chat : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(notify(std::string("Чат ") + chat, "  сообщение\n в  чате ", chat, "").has_value());
  }
  // Bottom card 106 + 34 footer, the others 106, 12 apart and 12 from the edges.
  const int x = screenWidth - 12 - 356;
  const int bottom = screenHeight - 12 - 140;
  const int middle = bottom - 12 - 106;
  const int top = middle - 12 - 106;
  const struct {
    int y, height;
    const char* title;
  } want[] = {{top, 106, "Mervik · Чат a · сообщение в чате"}, {middle, 106, "Mervik · Чат b · сообщение в чате"},
              {bottom, 140, "Mervik · Чат c · сообщение в чате"}};
  // Windows take their new sizes on the next frame: wait for the stack to settle.
  std::vector<Placed> shown;
  (void)waitUntil([&] {
    shown = popups();
    if (shown.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
      if (shown[i].y != want[i].y || shown[i].height != want[i].height) return false;
    }
    return true;
  });
  ASSERT_EQ(shown.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shown[i].x, x) << i;
    EXPECT_EQ(shown[i].y, want[i].y) << i;
    EXPECT_EQ(shown[i].width, 356) << i;
    EXPECT_EQ(shown[i].height, want[i].height) << i;
    EXPECT_EQ(shown[i].title, want[i].title) << i;
  }
  // Card fill left of the texts, the footer line of the lowest card, and no line on the others.
  EXPECT_TRUE(showsColour(shown[2], 30, 80, {0x1B, 0x1C, 0x1D}, "message-card"));
  EXPECT_TRUE(showsColour(shown[2], 40, 102, {0x41, 0x40, 0x3E}, "message-footer"));
  EXPECT_TRUE(showsColour(shown[1], 40, 102, {0x1B, 0x1C, 0x1D}, "message-no-footer"));

  // The close box of the top card: the queued fourth comes in at the bottom.
  ASSERT_TRUE(test::clickWindow(test::desktopSession().display, shown[0].id, 356 - 18, 16));
  ASSERT_TRUE(waitUntil([&] {
    shown = popups();
    return shown.size() == 3 && shown[2].title.find("Чат d") != std::string::npos;
  }));
  EXPECT_TRUE(opened.empty()) << "closing opened the chat";
  // The footer hides everything.
  ASSERT_TRUE(test::clickWindow(test::desktopSession().display, shown[2].id, 178, 120));
  ASSERT_TRUE(waitUntil([&] { return popups().empty(); }));
  EXPECT_TRUE(opened.empty());

  // The body of a card opens its chat, removes that card and brings the main window up.
  ASSERT_TRUE(notify("Анна", "привет", "chat-e", "").has_value());
  ASSERT_TRUE(notify("Борис", "ещё", "chat-f", "").has_value());
  ASSERT_TRUE(waitUntil([&] { return (shown = popups()).size() == 2; }));
  ASSERT_TRUE(test::clickWindow(test::desktopSession().display, shown[0].id, 100, 60));
  ASSERT_TRUE(waitUntil([&] { return !opened.empty() && gtk_widget_get_visible(window); }));
  EXPECT_EQ(opened, std::vector<std::string>{"chat-e"});
  for (const auto& p : popups()) EXPECT_EQ(p.title.find("Анна"), std::string::npos) << "the opened chat's popup stayed";
}

TEST_F(Popups, ACallCardTakesTheTopItsButtonsAnswerOnce) {
  ASSERT_TRUE(notify("Анна", "привет", "chat-1", "").has_value());
  ASSERT_TRUE(notify("Входящий звонок", "Борис", "", "call-1").has_value());
  std::vector<Placed> shown;
  ASSERT_TRUE(waitUntil([&] { return (shown = popups()).size() == 2; }));
  EXPECT_EQ(shown[0].title, "Mervik · Входящий звонок · Борис");
  EXPECT_EQ(shown[0].height, 138);
  EXPECT_EQ(shown[0].y, screenHeight - 12 - 140 - 12 - 138);
  // The badge, the accept and decline buttons (their left and right ends), and the gap between.
  EXPECT_TRUE(showsColour(shown[0], 39, 23, {0x21, 0x3E, 0x33}, "call-badge"));
  EXPECT_TRUE(showsColour(shown[0], 20, 104, {0x24, 0x85, 0x5F}, "call-accept"));
  EXPECT_TRUE(showsColour(shown[0], 169, 104, {0x24, 0x85, 0x5F}, "call-accept-end"));
  EXPECT_TRUE(showsColour(shown[0], 178, 104, {0x1B, 0x1C, 0x1D}, "call-gap"));
  EXPECT_TRUE(showsColour(shown[0], 186, 104, {0x9F, 0x39, 0x41}, "call-decline"));
  EXPECT_TRUE(showsColour(shown[0], 335, 104, {0x9F, 0x39, 0x41}, "call-decline-end"));

  // A double click on "Отклонить": the first answers and removes the card, the second is lost.
  ASSERT_TRUE(doubleClick(shown[0].id, 260, 104));
  ASSERT_TRUE(waitUntil([&] { return !answers.empty() && popups().size() == 1; }));
  // Whatever else the clicks reached is handled by now.
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_TRUE(opened.empty());
}

TEST_F(Popups, EndedCallsAndTurningNotificationsOffRemoveThem) {
  ASSERT_TRUE(notify("Звонок", "один", "", "call-1").has_value());
  ASSERT_TRUE(notify("Звонок", "два", "", "call-2").has_value());
  ASSERT_TRUE(notify("Анна", "привет", "chat-1", "").has_value());
  ASSERT_TRUE(waitUntil([&] { return popups().size() == 3; }));
  ASSERT_TRUE(offThread<Result<void>>([&] { return desktop->dismissCallNotifications({"call-1", "other"}); }).has_value());
  std::vector<Placed> shown;
  const int topY = screenHeight - 12 - 140 - 12 - 138;
  (void)waitUntil([&] { return (shown = popups()).size() == 2 && shown[0].y == topY; });
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Mervik · Звонок · два");
  EXPECT_EQ(shown[0].y, topY) << "the remaining cards were not laid out again";
  ASSERT_TRUE(offThread<Result<void>>([&] { return desktop->configure(false, false); }).has_value());
  ASSERT_TRUE(waitUntil([&] { return popups().empty(); }));
  // Off: nothing shows, and the call still succeeds.
  ASSERT_TRUE(notify("Анна", "ещё", "chat-1", "").has_value());
  gdk_display_sync(gdk_display_get_default());
  EXPECT_TRUE(popups().empty());
  EXPECT_TRUE(answers.empty());
}

TEST_F(Popups, ActivatingTheMainWindowClearsThemAndNoneShowWhileItIsInFront) {
  ASSERT_TRUE(notify("Анна", "привет", "chat-1", "").has_value());
  ASSERT_TRUE(notify("Звонок", "Борис", "", "call-1").has_value());
  ASSERT_TRUE(waitUntil([&] { return popups().size() == 2; }));
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
  ASSERT_TRUE(waitUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)) && popups().empty(); }))
      << popups().size() << " popups, active " << gtk_window_is_active(GTK_WINDOW(window));
  ASSERT_TRUE(notify("Анна", "ещё", "chat-1", "").has_value());
  EXPECT_TRUE(popups().empty()) << "a popup showed over the window in front";
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(opened.empty());
}

TEST(BannerSetting, FollowsTheDesktopsDoNotDisturbAndShowsWithoutIt) {
  EXPECT_TRUE(shell::BannerSetting(nullptr).bannersShown());
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, shell::kDesktopNotificationsSchema, TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "the desktop's notification settings are not installed";
  GSettingsBackend* backend = g_memory_settings_backend_new();
  GSettings* settings = g_settings_new_full(schema, backend, nullptr);
  g_settings_schema_unref(schema);
  g_object_unref(backend);
  shell::BannerSetting banners(settings);
  EXPECT_TRUE(banners.bannersShown());
  ASSERT_TRUE(g_settings_set_boolean(settings, "show-banners", FALSE));
  EXPECT_FALSE(banners.bannersShown());
  ASSERT_TRUE(g_settings_set_boolean(settings, "show-banners", TRUE));
  EXPECT_TRUE(banners.bannersShown());
  g_object_unref(settings);
}

}  // namespace
}  // namespace mervik
