#include "shell/gtk/tray_icon.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#ifdef MERVIK_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif
#include <unistd.h>

#include <string>

#include "shell/gtk/app_icon.hpp"
#include "util/log.hpp"

namespace mervik::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIconName = "mervik-tray";
constexpr int kIconSize = 64;

// The painted icon as <cache>/Mervik/tray/mervik-tray.png, the folder the icon's theme path
// names (a StatusNotifierItem names icons, it does not carry pictures through AppIndicator).
// All processes write the same picture there, each by an atomic replace, so nothing is left
// to clean up when a process is killed.
[[maybe_unused]] fs::path writeIconFolder() {
  const fs::path folder = fs::path(g_get_user_cache_dir()) / "Mervik" / "tray";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return {};
  GdkPixbuf* icon = paintAppIcon(kIconSize);
  if (!icon) return {};
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(icon, &png, &size, "png", nullptr, nullptr);
  g_object_unref(icon);
  if (!encoded) return {};
  const std::string file = (folder / (std::string(kIconName) + ".png")).string();
  const bool saved = g_file_set_contents(file.c_str(), png, static_cast<gssize>(size), nullptr);
  g_free(png);
  return saved ? folder : fs::path();
}

}  // namespace

bool statusNotifierWatcherRuns() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kStatusNotifierWatcherName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

#ifdef MERVIK_HAVE_APPINDICATOR

struct TrayIcon::Signals {
  static void open(GtkMenuItem*, gpointer self) {
    if (auto& fn = static_cast<TrayIcon*>(self)->actions_.open) fn();
  }
  static void quit(GtkMenuItem*, gpointer self) {
    if (auto& fn = static_cast<TrayIcon*>(self)->actions_.quit) fn();
  }
  static void connection(AppIndicator*, gboolean connected, gpointer self) {
    if (!connected) static_cast<TrayIcon*>(self)->lost();
  }
};

#endif

TrayIcon::TrayIcon(TrayIconActions actions) : actions_(std::move(actions)) {}

TrayIcon::~TrayIcon() {
#ifdef MERVIK_HAVE_APPINDICATOR
  // Never inside the indicator's own signals: the loop may not run again to drop it later.
  if (auto* indicator = static_cast<AppIndicator*>(indicator_)) {
    indicator_ = nullptr;
    g_signal_handlers_disconnect_by_data(indicator, this);
    g_object_unref(indicator);
  }
#endif
  if (menu_) {
    gtk_widget_destroy(static_cast<GtkWidget*>(menu_));
    g_object_unref(menu_);
  }
}

#ifndef MERVIK_HAVE_APPINDICATOR

bool TrayIcon::add() { return false; }
void TrayIcon::remove() {}
void TrayIcon::lost() {}

#else

bool TrayIcon::add() {
  if (indicator_) return true;
  if (!statusNotifierWatcherRuns()) return false;
  if (iconFolder_.empty()) iconFolder_ = writeIconFolder();
  if (!menu_) {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    GtkWidget* open = gtk_menu_item_new_with_label(kTrayOpenLabel);
    GtkWidget* quit = gtk_menu_item_new_with_label(kTrayQuitLabel);
    g_signal_connect(open, "activate", G_CALLBACK(Signals::open), this);
    g_signal_connect(quit, "activate", G_CALLBACK(Signals::quit), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    menu_ = menu;
  }
  // The id names the item's objects on the bus: one per process (beside other account
  // windows' items), and a new one each time, since a removed item leaves the bus only when
  // the loop has dropped it.
  static unsigned made = 0;
  const std::string id = "mervik-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  AppIndicator* indicator =
      iconFolder_.empty()
          ? app_indicator_new(id.c_str(), "audio-volume-high", APP_INDICATOR_CATEGORY_COMMUNICATIONS)
          : app_indicator_new_with_path(id.c_str(), kIconName, APP_INDICATOR_CATEGORY_COMMUNICATIONS,
                                        iconFolder_.c_str());
  if (!indicator) return false;
  app_indicator_set_title(indicator, "Mervik");
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  // AppIndicator leaves the primary click to the host (most open the menu); the secondary
  // activation (a middle click) opens the window, as the first menu item does.
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
  if (items) app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(items->data));
  g_list_free(items);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(Signals::connection), this);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  return true;
}

void TrayIcon::remove() {
  if (!indicator_) return;
  auto* indicator = static_cast<AppIndicator*>(indicator_);
  indicator_ = nullptr;
  g_signal_handlers_disconnect_by_data(indicator, this);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  // Dropped from the loop, not here: this may run inside the indicator's own signal.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer object) -> gboolean {
        g_object_unref(object);
        return G_SOURCE_REMOVE;
      },
      indicator, nullptr);
}

void TrayIcon::lost() {
  // Without a watcher AppIndicator falls back to an XEmbed icon that no notification area
  // here shows; the icon counts as gone.
  logLine("Mervik: the notification area went away");
  remove();
  if (actions_.lost) actions_.lost();
}

#endif

}  // namespace mervik::shell
