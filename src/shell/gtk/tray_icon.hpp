#pragma once
// The notification-area icon: a StatusNotifierItem with the menu "Открыть Mervik" / "Выйти".
// It is only added while a StatusNotifierWatcher owns its name on the session bus; without one
// (no session bus, or a desktop without a notification area) adding fails, and the window
// behaves as it would without a tray. GTK thread only.

#include <filesystem>
#include <functional>

namespace mervik::shell {

// The bus name a notification area (a StatusNotifierWatcher) owns.
inline constexpr const char* kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";

inline constexpr const char* kTrayOpenLabel = "Открыть Mervik";
inline constexpr const char* kTrayQuitLabel = "Выйти";

struct TrayIconActions {
  std::function<void()> open;  // "Открыть Mervik", and the icon's secondary activation
  std::function<void()> quit;  // "Выйти"
  // The notification area went away while the icon was added (the icon is no longer seen).
  std::function<void()> lost;
};

class TrayIcon {
 public:
  explicit TrayIcon(TrayIconActions actions);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Idempotent; false when no notification area runs or the icon cannot be made.
  bool add();
  void remove();
  bool added() const { return indicator_ != nullptr; }

  struct Signals;

 private:
  void lost();

  TrayIconActions actions_;
  void* indicator_ = nullptr;  // AppIndicator*
  void* menu_ = nullptr;       // GtkWidget* (the menu)
  std::filesystem::path iconFolder_;
};

// Whether a StatusNotifierWatcher answers on the session bus (waits at most a second).
bool statusNotifierWatcherRuns();

}  // namespace mervik::shell
