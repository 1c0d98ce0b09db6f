#pragma once
// What the window process offers the page and the core beyond the window itself: the
// notification-area icon, the call ringtone and the account badge on the taskbar button. The
// window host implements it; a host without these facilities passes none.

#include <optional>

#include "platform/taskbar_avatar.hpp"
#include "util/result.hpp"

namespace mervik {

class DesktopIntegration {
 public:
  virtual ~DesktopIntegration() = default;

  // Whether activity popups are wanted and whether minimising hides the window into the
  // notification area. Either needs the icon; fails when the icon cannot be added, leaving
  // both settings as they were. Any thread except the window's.
  [[nodiscard]] virtual Result<void> configure(bool notifications, bool minimiseToTray) = 0;
  // The avatar shown on this window's taskbar button while another account window of the
  // same service runs; none removes it. Any thread except the window's.
  [[nodiscard]] virtual Result<void> setTaskbarAvatar(std::optional<TaskbarAvatar> avatar) = 0;
  // Starts or stops the looping call sound. Any thread.
  virtual void setRinging(bool on) = 0;
  // Removes the icon and stops the sound; later calls fail or do nothing. Any thread.
  virtual void close() = 0;
};

// configure: the icon could not be added.
inline constexpr const char* kTrayUnavailable = "Не удалось добавить Mervik в область уведомлений";
// Every call before the window exists or after it is gone.
inline constexpr const char* kWindowUnavailable = "Не удалось подключиться к окну Mervik";

}  // namespace mervik
