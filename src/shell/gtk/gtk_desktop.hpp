#pragma once
// The desktop integration of the window process: the notification-area icon and its menu,
// starting hidden in it, minimising into it, the activity popups, the call ringtone and the
// account badge on the window icon. All window work runs on the GTK thread; calls from other
// threads are carried there and wait for its answer (they fail once the window is gone).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/call_ringer.hpp"
#include "platform/desktop_integration.hpp"
#include "util/context.hpp"

// GTK's window type, declared as GTK does, so that users of this header need no GTK headers.
typedef struct _GtkWindow GtkWindow;

namespace mervik::shell {

// How often the badge checks for other account windows.
inline constexpr unsigned kBadgeCheckMilliseconds = 1250;

struct GtkDesktopOptions {
  // The WM_CLASS instance prefix shared by the windows of this service ("MervikWindow-…-"):
  // a window of another process whose instance is the prefix and that process's id is
  // another account window.
  std::string classPrefix;
  // Null: no ringtone.
  std::unique_ptr<LoopingSound> ringtone;
};

class GtkDesktop final : public DesktopIntegration, public std::enable_shared_from_this<GtkDesktop> {
 public:
  explicit GtkDesktop(GtkDesktopOptions options);
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  // GTK thread: takes over `window` (its icons, minimising); until then calls fail with
  // kWindowUnavailable. The window must outlive detach().
  void attach(GtkWindow* window);
  // GTK thread: lets the window go; calls still waiting fail.
  void detach();
  // GTK thread: keeps a window that was never shown in the notification area; false when
  // there is none.
  bool startInTray();

  [[nodiscard]] Result<void> configure(bool notifications, bool minimiseToTray) override;
  [[nodiscard]] Result<void> setTaskbarAvatar(std::optional<TaskbarAvatar> avatar) override;
  [[nodiscard]] Result<void> notifyActivity(ActivityNotification notice) override;
  [[nodiscard]] Result<void> dismissCallNotifications(std::vector<std::string> callKeys) override;
  void setRinging(bool on) override;
  void close() override;

  // Whether activity popups are wanted (for the popups). Any thread.
  bool notificationsWanted() const { return notifications_.load(); }

  struct Window;

 private:
  // Runs `fn` on the GTK thread with the attached window and waits for its answer.
  [[nodiscard]] Result<void> onWindow(std::function<Result<void>(Window&)> fn);
  std::optional<TaskbarAvatar> pendingAvatar();

  const std::string classPrefix_;
  CallRinger ringer_;
  std::atomic<bool> notifications_{false};
  // The avatar wanted on the badge; read on the GTK thread.
  std::mutex pendingMu_;
  std::optional<TaskbarAvatar> pending_;
  // GTK thread only.
  std::unique_ptr<Window> window_;
  std::atomic<bool> attached_{false};
  const Context life_ = Context::background().withCancel();
};

}  // namespace mervik::shell
