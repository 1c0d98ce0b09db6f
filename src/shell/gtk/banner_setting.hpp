#pragma once
// The desktop's "do not disturb": GNOME (and desktops sharing its settings) hides notification
// banners while the user asked for quiet. Popups honour the same switch; where the desktop has
// no such setting they always show.

#include <gio/gio.h>

namespace mervik::shell {

class BannerSetting {
 public:
  // The desktop's own setting, when its schema is installed.
  BannerSetting();
  // `settings` of the org.gnome.desktop.notifications schema (tests pass a memory-backed one).
  explicit BannerSetting(GSettings* settings);
  ~BannerSetting();
  BannerSetting(const BannerSetting&) = delete;
  BannerSetting& operator=(const BannerSetting&) = delete;

  // False only while the desktop hides banners.
  bool bannersShown() const;

 private:
  GSettings* settings_ = nullptr;
};

inline constexpr const char* kDesktopNotificationsSchema = "org.gnome.desktop.notifications";

}  // namespace mervik::shell
