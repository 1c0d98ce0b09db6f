#pragma once
// What the window process offers the page and the core beyond the window itself: the
// notification-area icon, the activity popups, the call ringtone and the account badge on the
// taskbar button. The window host implements it; a host without these facilities passes none.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/taskbar_avatar.hpp"
#include "util/result.hpp"

namespace mervik {

// One announcement of activity: a message (its chat key set) or an incoming call (its call key
// set). The callbacks are set only where their key is; they may run on the window's thread and
// must not block.
struct ActivityNotification {
  std::string title;
  std::string body;
  std::string chatKey;
  std::string callKey;
  // The call was answered from the popup: true = accept.
  std::function<void(bool accept)> respond;
  // The popup was clicked: open its chat.
  std::function<void()> openChat;

  bool isCall() const { return !callKey.empty(); }
};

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
  // Shows `notice` as a popup unless popups are off or the window is in front (both succeed
  // without showing). Any thread except the window's.
  [[nodiscard]] virtual Result<void> notifyActivity(ActivityNotification notice) = 0;
  // Removes every popup and queued notification of these calls. Any thread except the window's.
  [[nodiscard]] virtual Result<void> dismissCallNotifications(std::vector<std::string> callKeys) = 0;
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
