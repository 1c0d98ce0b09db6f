/*
 * Runs the window's tray icon, popups and account badge on the GTK thread. attach() builds the
 * Window state and hooks its signals; detach() or close() ends it for good, because life_ stays
 * cancelled. Calls from other threads go through onWindow(), which posts a function to the GTK
 * main context and blocks until it answers or life_ ends. The wanted avatar crosses threads under
 * pendingMu_, the flags as atomics.
 */
#include "shell/gtk/gtk_desktop.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>

#include "shell/gtk/app_icon.hpp"
#include "shell/gtk/banner_setting.hpp"
#include "shell/gtk/notification_popups.hpp"
#include "shell/gtk/other_windows.hpp"
#include "shell/gtk/tray_icon.hpp"

namespace mervik::shell {

struct GtkDesktop::Window {
  // The tray and popup callbacks capture this, and attach() hands the same address to the signal
  // handlers, so a Window must not move.
  Window(GtkDesktop& d, GtkWindow* w)
      : desktop(d),
        window(w),
        tray(TrayIconActions{.open = [this] { restore(); },
                             .quit = [this] { gtk_window_close(window); },
                             .lost = [this] { trayLost(); }}),
        popups(w, [this] { restore(); }) {}

  // Each of these sources holds a raw pointer to this object and would call into freed memory if
  // it stayed connected. Disconnecting needs a live GtkWindow, hence the rule that the window
  // outlives detach().
  ~Window() {
    if (activeHandler) g_signal_handler_disconnect(window, activeHandler);
    if (watcherWatch) g_bus_unwatch_name(watcherWatch);
    if (badgeTimer) g_source_remove(badgeTimer);
    if (stateHandler) g_signal_handler_disconnect(window, stateHandler);
  }

  GtkDesktop& desktop;
  GtkWindow* const window;
  TrayIcon tray;
  NotificationPopups popups;
  BannerSetting banners;
  gulong stateHandler = 0;
  gulong activeHandler = 0;
  bool iconified = false;
  bool minimiseToTray = false;
  // Set by startInTray() and cleared by the first restore(). While it is set the icon stays, even
  // if no setting asks for it.
  bool hiddenAtStartup = false;
  // The avatar now painted on the window icon; empty means the plain icon.
  std::optional<TaskbarAvatar> applied;
  guint badgeTimer = 0;
  guint watcherWatch = 0;

  bool visible() const { return gtk_widget_get_visible(GTK_WIDGET(window)); }

  void restore() {
    if (!visible()) gtk_widget_show_all(GTK_WIDGET(window));
    // A window hidden by minimised() is still iconified, so showing it alone would not bring it
    // back.
    if (iconified) gtk_window_deiconify(window);
    gtk_window_present(window);
    if (hiddenAtStartup) {
      hiddenAtStartup = false;
      // The icon was there only for the hidden start, so it goes unless a setting still wants it.
      if (!minimiseToTray && !desktop.notifications_.load()) tray.remove();
    }
  }

  bool trayWanted() const { return hiddenAtStartup || minimiseToTray || desktop.notifications_.load(); }

  // The icon lost its notification area. One that already came back (a restart seen late)
  // gets the icon again; otherwise a window that lives only in the tray comes back, so the
  // user is never left without either.
  void trayLost() {
    if (trayWanted() && tray.add()) return;
    if (!visible()) restore();
  }

  // A notification area (re)started: the icon comes back where something still needs it; if it
  // cannot, a window that lives only in the tray is shown.
  void trayHostAppeared() {
    if (tray.added() || !trayWanted()) return;
    if (!tray.add() && !visible()) restore();
  }

  void minimised() {
    // Without a tray icon the window stays an ordinary minimised one, so it can still be reached
    // from the taskbar.
    if (minimiseToTray && tray.add()) gtk_widget_hide(GTK_WIDGET(window));
  }

  Result<void> configure(bool notifications, bool minimise) {
    // Hiding into the tray needs the icon. Popups are windows of their own, so without a
    // notification area (a desktop with no StatusNotifierItem host) they still show; the icon
    // comes when a host appears.
    if (minimise && !tray.add()) return fail(kTrayUnavailable);
    if (notifications) (void)tray.add();
    // Compares the old minimiseToTray with the new value, so it must run before the assignment
    // below. Switching the option off brings back a window that had been hidden in the tray, but
    // not one that has been hidden since startup.
    if (minimiseToTray && !minimise && !hiddenAtStartup && !visible()) restore();
    if (!notifications && !minimise && !hiddenAtStartup && tray.added()) tray.remove();
    desktop.notifications_ = notifications;
    minimiseToTray = minimise;
    if (!notifications) popups.clear();
    return {};
  }

  // The user is looking at the window (nothing needs announcing there), or asked the desktop
  // for quiet.
  bool inFront() const { return visible() && !iconified && gtk_window_is_active(window); }

  Result<void> notify(ActivityNotification notice) {
    // A notice that is not shown still counts as success.
    if (!desktop.notifications_.load() || inFront() || !banners.bannersShown()) return {};
    popups.show(std::move(notice));
    return {};
  }

  void badgeChanged() {
    const bool wanted = desktop.pendingAvatar().has_value();
    // The old timer goes first, so at most one runs. It polls only while an avatar is wanted,
    // because other account windows can come and go at any time.
    if (badgeTimer) g_source_remove(badgeTimer);
    badgeTimer = 0;
    if (wanted) {
      badgeTimer = g_timeout_add(
          kBadgeCheckMilliseconds,
          [](gpointer self) -> gboolean {
            static_cast<Window*>(self)->refreshBadge();
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    refreshBadge();
  }

  void refreshBadge() {
    auto wanted = desktop.pendingAvatar();
    if (wanted && !otherAccountWindowRuns(gtk_widget_get_display(GTK_WIDGET(window)), desktop.classPrefix_,
                                          static_cast<long>(::getpid()))) {
      wanted.reset();
    }
    // The comparison spares repainting all seven icon sizes on every tick. applied changes only on
    // success, so a badge that failed to paint is tried again at the next tick.
    if (wanted != applied && applyBadge(wanted)) applied = std::move(wanted);
  }

  bool applyBadge(const std::optional<TaskbarAvatar>& avatar) {
    GdkPixbuf* badge = nullptr;
    if (avatar) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (!loader) return false;
      const bool loaded = gdk_pixbuf_loader_write(loader, avatar->png.data(), avatar->png.size(), nullptr) &&
                          gdk_pixbuf_loader_close(loader, nullptr);
      if (loaded) badge = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the pixbuf it returns, so a reference is taken before the loader is
      // released.
      if (badge) g_object_ref(badge);
      if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
      if (!badge) return false;
    }
    GList* icons = windowIconList(badge);
    if (badge) g_object_unref(badge);
    if (!icons) return false;
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
    return true;
  }
};

namespace {

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& w = *static_cast<GtkDesktop::Window*>(data);
  w.iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Only the change into the iconified state counts; another state change while the window is
  // iconified must not hide it again.
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && w.iconified) w.minimised();
  return FALSE;
}

// Activating the main window answers every popup at once.
void onActiveChanged(GObject* window, GParamSpec*, gpointer data) {
  if (gtk_window_is_active(GTK_WINDOW(window))) static_cast<GtkDesktop::Window*>(data)->popups.clear();
}

}  // namespace

GtkDesktop::GtkDesktop(GtkDesktopOptions options)
    : classPrefix_(std::move(options.classPrefix)), ringer_(std::move(options.ringtone)) {}

GtkDesktop::~GtkDesktop() { ringer_.set(false); }

std::optional<TaskbarAvatar> GtkDesktop::pendingAvatar() {
  // Returns a copy, since setTaskbarAvatar() may replace pending_ from another thread meanwhile.
  std::lock_guard lock(pendingMu_);
  return pending_;
}

void GtkDesktop::attach(GtkWindow* window) {
  // A second attach, or one after detach() or close(), does nothing.
  if (window_ || life_.done()) return;
  window_ = std::make_unique<Window>(*this, window);
  window_->stateHandler = g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), window_.get());
  window_->activeHandler = g_signal_connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), window_.get());
  window_->watcherWatch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kStatusNotifierWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Window*>(data)->trayHostAppeared();
      },
      nullptr, window_.get(), nullptr);
  GList* icons = windowIconList(nullptr);
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
  // Set last, so calls from other threads are refused until the window is fully set up.
  attached_ = true;
}

void GtkDesktop::detach() {
  // New calls are refused first, then the waiting ones are woken, and only then is the window
  // state destroyed.
  attached_ = false;
  life_.cancel();
  window_.reset();
}

bool GtkDesktop::startInTray() {
  if (!window_ || !window_->tray.add()) return false;
  window_->hiddenAtStartup = true;
  return true;
}

Result<void> GtkDesktop::onWindow(std::function<Result<void>(Window&)> fn) {
  if (!attached_) return fail(kWindowUnavailable);
  // On the GTK thread the function runs directly; waiting here would block the very loop that has
  // to run it.
  if (g_main_context_is_owner(g_main_context_default())) {
    if (!window_) return fail(kWindowUnavailable);
    return fn(*window_);
  }
  struct Call {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<void>> answer;
  };
  // Shared with the task, because the waiter may give up when life_ ends while the task is still
  // queued and will write its answer later.
  auto call = std::make_shared<Call>();
  auto task = new std::function<void()>([self = shared_from_this(), call, fn = std::move(fn)] {
    // Checked again here, as the window may have gone between posting and running.
    Result<void> answer = self->window_ ? fn(*self->window_) : Result<void>(fail(kWindowUnavailable));
    std::lock_guard lock(call->mu);
    call->answer = std::move(answer);
    call->cv.notify_all();
  });
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  std::unique_lock lock(call->mu);
  // The predicate is tested under the lock, so an answer that came before the wait began is not
  // missed.
  if (!life_.wait(call->cv, lock, [&] { return call->answer.has_value(); })) return fail(kWindowUnavailable);
  return std::move(*call->answer);
}

Result<void> GtkDesktop::configure(bool notifications, bool minimiseToTray) {
  return onWindow([=](Window& w) { return w.configure(notifications, minimiseToTray); });
}

Result<void> GtkDesktop::setTaskbarAvatar(std::optional<TaskbarAvatar> avatar) {
  if (!attached_) return fail(kWindowUnavailable);
  {
    // Stored before the call below, because badgeChanged() reads pending_ on the GTK thread. The
    // lock is released first, or that read would deadlock.
    std::lock_guard lock(pendingMu_);
    pending_ = std::move(avatar);
  }
  return onWindow([](Window& w) -> Result<void> {
    w.badgeChanged();
    return {};
  });
}

Result<void> GtkDesktop::notifyActivity(ActivityNotification notice) {
  // std::function calls its target as const, so a notice captured by value could not be moved out;
  // through the shared pointer it can.
  auto shared = std::make_shared<ActivityNotification>(std::move(notice));
  return onWindow([shared](Window& w) { return w.notify(std::move(*shared)); });
}

Result<void> GtkDesktop::dismissCallNotifications(std::vector<std::string> callKeys) {
  return onWindow([keys = std::move(callKeys)](Window& w) -> Result<void> {
    w.popups.dismissCalls(keys);
    return {};
  });
}

void GtkDesktop::setRinging(bool on) { ringer_.set(on); }

void GtkDesktop::close() {
  // Comes before the attached_ check, so the ringtone stops even when no window is attached.
  ringer_.set(false);
  if (!attached_) return;
  // The window goes on the GTK thread; a loop that no longer runs let it go already.
  attached_ = false;
  life_.cancel();
  // The queued release holds only a weak pointer, so it does not keep the desktop alive; if the
  // desktop is gone by then, window_ went with it.
  std::weak_ptr<GtkDesktop> weak = weak_from_this();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* weak = static_cast<std::weak_ptr<GtkDesktop>*>(data);
        if (auto self = weak->lock()) self->window_.reset();
        delete weak;
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<GtkDesktop>(std::move(weak)));
}

}  // namespace mervik::shell
