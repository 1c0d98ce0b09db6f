// Taskbar identity and the account badge: the group claim gives the first process the shared
// class and later ones their own, also after the first was killed; the avatar is painted into
// the window icon (_NET_WM_ICON) only while another account window of the service is open.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "desktop/x11_windows.hpp"
#include "platform/linux/child_process.hpp"
#include "platform/linux/named_locks.hpp"
#include "shell/gtk/gtk_desktop.hpp"
#include "shell/gtk/taskbar_group.hpp"
#include "shell/gtk/window_identity.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace mervik {
namespace {

using namespace std::chrono_literals;

// The started processes get this origin in their environment and windowOf builds the instance
// prefix from it; the two must agree or no window is found.
constexpr const char* kOrigin = "http://127.0.0.1:9";

TEST(TaskbarGroup, TheHolderKeepsTheSharedClassOthersGetTheirOwnUntilItEnds) {
  test::TempDir dir;
  // A lock folder of the test's own, so claims held by other running copies cannot change the
  // result.
  auto locks = linuxNamedLocks(dir.path() / "locks");
  ASSERT_TRUE(locks.has_value()) << locks.error().text();
  const std::string prefix = shell::windowClassPrefix(kOrigin);
  // The last argument stands in the place of a process id and ends the instance name: prefix +
  // "100" here.
  auto first = shell::configureTaskbarGroup(**locks, prefix, 100);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->claim.held());
  EXPECT_EQ(first->identity.className, "Mervik");
  EXPECT_EQ(first->identity.instance, prefix + "100");
  auto second = shell::configureTaskbarGroup(**locks, prefix, 200);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // Losing the claim is not an error: the call still succeeds, with a class made from the number,
  // "Mervik.Window.200".
  EXPECT_FALSE(second->claim.held());
  EXPECT_EQ(second->identity.className, "Mervik.Window.200");
  EXPECT_EQ(second->identity.instance, prefix + "200");
  // Another service has a group of its own.
  auto other = shell::configureTaskbarGroup(**locks, shell::windowClassPrefix("https://other.test"), 300);
  ASSERT_TRUE(other.has_value()) << other.error().text();
  EXPECT_EQ(other->identity.className, "Mervik");
  // The claim is decided when a caller configures itself, so after the release it is the next
  // caller, 400, that gets the shared class, although 200 came earlier.
  first->claim.release();
  auto third = shell::configureTaskbarGroup(**locks, prefix, 400);
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_EQ(third->identity.className, "Mervik");
}

// Processes compete for one group claim only if they share their folders and origin, so every
// process of a test is started with this same list. DISPLAY is the display that windowOf searches.
std::vector<std::pair<std::string, std::string>> environmentFor(const test::FakeFolders& folders) {
  return {{"HOME", folders.home().string()},
          {"XDG_CONFIG_HOME", folders.config().string()},
          {"XDG_CACHE_HOME", folders.cache().string()},
          {"XDG_DATA_HOME", folders.data().string()},
          {"XDG_RUNTIME_DIR", folders.runtime()->string()},
          {"MERVIK_WEB_ORIGIN", kOrigin},
          {"MERVIK_DISABLE_GPU", "1"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
          {"WAYLAND_DISPLAY", ""},
          {"DISPLAY", test::desktopSession().display}};
}

// Searches by instance, which ends in the process id, and not by class, because the class is what
// the test checks.
std::optional<test::XWindowInfo> windowOf(int pid) {
  const std::string instance = shell::windowClassPrefix(kOrigin) + std::to_string(pid);
  return test::waitForWindow(
      test::desktopSession().display, [&](const test::XWindowInfo& w) { return w.instance == instance; }, 25s);
}

TEST(TaskbarGroup, AKilledFirstProcessFreesTheSharedClassForTheNextOne) {
  MERVIK_REQUIRE_DESKTOP();
  test::FakeFolders folders;
  auto launcher = linuxProcessLauncher();
  const auto environment = environmentFor(folders);
  auto first = launcher->start(ChildCommand{MERVIK_EXECUTABLE, {}, environment});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // Waiting for this window before starting the second process fixes the order in which they claim
  // the group.
  auto firstWindow = windowOf((*first)->pid());
  ASSERT_TRUE(firstWindow);
  EXPECT_EQ(firstWindow->className, "Mervik");

  auto second = launcher->start(ChildCommand{MERVIK_EXECUTABLE, {}, environment});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  auto secondWindow = windowOf((*second)->pid());
  ASSERT_TRUE(secondWindow);
  EXPECT_EQ(secondWindow->className, "Mervik.Window." + std::to_string((*second)->pid()));

  (*first)->kill();
  // The process must be gone before the third one starts, or the third could still find the claim
  // held.
  auto killed = (*first)->wait(Context::background().withTimeout(20s));
  ASSERT_TRUE(killed.has_value()) << killed.error().text();
  // Ended by a signal and not by an orderly exit, so the claim cannot have been freed by shutdown
  // code.
  EXPECT_TRUE(killed->signaled);

  auto third = launcher->start(ChildCommand{MERVIK_EXECUTABLE, {}, environment});
  ASSERT_TRUE(third.has_value()) << third.error().text();
  // The second process still runs with its own class, so "Mervik" is free for this one only
  // through the death of the first.
  auto thirdWindow = windowOf((*third)->pid());
  ASSERT_TRUE(thirdWindow);
  EXPECT_EQ(thirdWindow->className, "Mervik") << "the killed process kept its group claim";
}

// ARGB pixels of the 64-pixel entry of a window's _NET_WM_ICON.
struct IconPixels {
  // Side of the square icon; `argb` holds size * size pixels, row by row from the top.
  int size = 0;
  std::vector<std::uint32_t> argb;
  // Both coordinates must be below `size`. In a 64-pixel icon (48, 48) is item 48 * 64 + 48 =
  // 3120.
  std::uint32_t at(int x, int y) const { return argb[static_cast<std::size_t>(y) * size + x]; }
};

// The property holds icons one after another, each as width, height and then width * height
// pixels. The walk goes from header to header until the size fits; nullopt means no property or no
// icon of that size.
std::optional<IconPixels> windowIcon(Display* dpy, ::Window window, int size) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units. A 64-pixel icon takes 2 + 4096 = 4098 of them, so the
  // limit leaves room for many sizes.
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1 << 22, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  // Xlib hands 32-bit items as longs.
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  std::optional<IconPixels> found;
  for (unsigned long i = 0; i + 2 <= count;) {
    const unsigned long w = items[i];
    const unsigned long h = items[i + 1];
    // An entry that claims more pixels than the property has left ends the walk instead of being
    // read.
    if (i + 2 + w * h > count) break;
    if (w == static_cast<unsigned long>(size) && h == static_cast<unsigned long>(size)) {
      IconPixels pixels{size, {}};
      // Where long has 64 bits, the cast keeps the low 32, which hold the pixel.
      for (unsigned long p = 0; p < w * h; ++p) pixels.argb.push_back(static_cast<std::uint32_t>(items[i + 2 + p]));
      found = std::move(pixels);
      break;
    }
    // Skips the header and the pixels: after a 16-pixel icon at 0 the next one starts at 2 + 256 =
    // 258.
    i += 2 + w * h;
  }
  // Xlib allocated the data; the pixels were copied out above, so it can go.
  XFree(data);
  return found;
}

// Takes RGBA, while the icon is read as ARGB: 0x00ff00ff here is the opaque green that kGreen
// writes as 0xff00ff00.
Bytes solidPng(std::uint32_t rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  Bytes out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

// Runs `fn` on another thread, as the bridge's workers call, while this (the GTK) thread runs
// the loop that answers it.
template <typename T>
T offThread(std::function<T()> fn) {
  std::optional<T> answer;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    answer = fn();
    // Set after `answer` and before the wakeup: the loop may be blocked in an iteration, and once
    // woken it must find the flag set.
    done = true;
    g_main_context_wakeup(nullptr);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  // Joined before the answer is read: after the join `fn` has returned and `answer` is filled,
  // even if the loop stopped at its deadline.
  worker.join();
  return std::move(*answer);
}

// The window under test belongs to GTK's X connection, while `observer` is a second one that plays
// the other processes and reads the icon back from the server. What one side sends must be synced
// before the other looks.
class TaskbarBadge : public ::testing::Test {
 protected:
  void SetUp() override {
    MERVIK_REQUIRE_DESKTOP();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    observer = XOpenDisplay(test::desktopSession().display.c_str());
    ASSERT_NE(observer, nullptr);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    // Showing the window also realizes it; before that it has no GdkWindow and so no X id to read
    // below.
    gtk_widget_show(window);
    desktop = std::make_shared<shell::GtkDesktop>(shell::GtkDesktopOptions{.classPrefix = prefix, .ringtone = nullptr});
    desktop->attach(GTK_WINDOW(window));
    xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  }

  // Runs even if SetUp stopped halfway, hence the checks. The desktop lets go of the window before
  // it is destroyed, and the foreign windows go before their connection closes.
  void TearDown() override {
    if (desktop) desktop->detach();
    if (window) gtk_widget_destroy(window);
    for (::Window w : others) XDestroyWindow(observer, w);
    if (observer) XCloseDisplay(observer);
  }

  // A window as another account window's process shows it.
  ::Window otherWindow(const std::string& instance, long pid) {
    ::Window w = XCreateSimpleWindow(observer, DefaultRootWindow(observer), 0, 0, 10, 10, 0, 0, 0);
    // XClassHint wants mutable char pointers, so the names are held in local strings.
    std::string name = instance;
    std::string className = "Mervik";
    XClassHint hint{name.data(), className.data()};
    XSetClassHint(observer, w, &hint);
    // Xlib reads format 32 data as longs, even where a long has 64 bits.
    const unsigned long value = static_cast<unsigned long>(pid);
    XChangeProperty(observer, w, XInternAtom(observer, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    // The desktop looks through another connection, so the server must have handled these requests
    // before the caller goes on. The window is never mapped: its properties alone must make it
    // count.
    XSync(observer, False);
    others.push_back(w);
    return w;
  }

  // The call waits for the GTK loop, so it goes through offThread. The sync afterwards gets the
  // new icon to the server before `observer` reads it.
  Result<void> setAvatar(std::optional<TaskbarAvatar> avatar) {
    auto set = offThread<Result<void>>([&] { return desktop->setTaskbarAvatar(avatar); });
    gdk_display_sync(gdk_display_get_default());
    return set;
  }

  // The pixel (48, 48) lies in the lower right quarter of the icon, where the badge is expected.
  // Without an icon the check fails and 0 is returned.
  std::uint32_t badgeCorner() {
    auto icon = windowIcon(observer, xid, 64);
    EXPECT_TRUE(icon) << "the window has no 64-pixel icon";
    return icon ? icon->at(48, 48) : 0;
  }

  const std::string prefix = shell::windowClassPrefix("https://badge.test");
  // The parent is a real process other than this one, so its id can stand for another account
  // window's process.
  const long otherPid = static_cast<long>(::getppid());
  Display* observer = nullptr;
  GtkWidget* window = nullptr;
  std::shared_ptr<shell::GtkDesktop> desktop;
  ::Window xid = 0;
  // Windows TearDown still has to destroy; a test that destroys one itself must take it out.
  std::vector<::Window> others;
};

constexpr std::uint32_t kGreen = 0xff00ff00;  // ARGB of the avatar

TEST_F(TaskbarBadge, TheAvatarShowsOnlyWhileAnotherAccountWindowOfTheServiceRuns) {
  const TaskbarAvatar avatar{"Анна", solidPng(0x00ff00ff)};
  const std::uint32_t plain = badgeCorner();
  // If the plain icon were green at this point, the later comparisons would prove nothing.
  ASSERT_NE(plain, kGreen);

  // Windows that are not another account window of this service: this process's own, another
  // service's, and one whose instance names a process other than its own.
  otherWindow(prefix + std::to_string(::getpid()), ::getpid());
  otherWindow(shell::windowClassPrefix("https://other.test") + std::to_string(otherPid), otherPid);
  // With parent 500 the instance ends in 501 while _NET_WM_PID says 500, so the two disagree and
  // the window must not count.
  otherWindow(prefix + std::to_string(otherPid + 1), otherPid);
  ASSERT_TRUE(setAvatar(avatar).has_value());
  EXPECT_EQ(badgeCorner(), plain) << "a lone account window got the badge";

  // Prefix, instance and _NET_WM_PID now all agree, the only difference from the windows above.
  const ::Window other = otherWindow(prefix + std::to_string(otherPid), otherPid);
  ASSERT_TRUE(setAvatar(avatar).has_value());
  EXPECT_EQ(badgeCorner(), kGreen) << "the badge is missing beside another account window";

  // The timer notices the other window going.
  XDestroyWindow(observer, other);
  XSync(observer, False);
  // Otherwise TearDown would destroy it a second time, and Xlib's default handler ends the process
  // on such an error.
  std::erase(others, other);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (badgeCorner() == kGreen && std::chrono::steady_clock::now() < deadline) {
    // No setAvatar call here: running the loop lets the desktop's own timer find the change.
    g_main_context_iteration(nullptr, TRUE);
    gdk_display_sync(gdk_display_get_default());
  }
  EXPECT_EQ(badgeCorner(), plain) << "the badge stayed after the other window closed";
}

TEST_F(TaskbarBadge, NoAvatarRemovesTheBadgeAtOnce) {
  otherWindow(prefix + std::to_string(otherPid), otherPid);
  const std::uint32_t plain = badgeCorner();
  ASSERT_TRUE(setAvatar(TaskbarAvatar{"Анна", solidPng(0x00ff00ff)}).has_value());
  ASSERT_EQ(badgeCorner(), kGreen);
  // The other window is still there, so only the missing avatar can account for the badge going.
  ASSERT_TRUE(setAvatar(std::nullopt).has_value());
  EXPECT_EQ(badgeCorner(), plain);
}

TEST_F(TaskbarBadge, CallsFailWithoutTheWindow) {
  // TearDown detaches once more, so detach has to bear a second call.
  desktop->detach();
  auto set = setAvatar(std::nullopt);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), kWindowUnavailable);
  auto configured = offThread<Result<void>>([&] { return desktop->configure(false, false); });
  ASSERT_FALSE(configured.has_value());
  EXPECT_EQ(configured.error().text(), kWindowUnavailable);
}

}  // namespace
}  // namespace mervik
