#pragma once
// The page's update methods and the watcher that tells it when the shared update state changes.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/update/desktop_updater.hpp"
#include "shell/bound_methods.hpp"
#include "shell/shell_context.hpp"

namespace mervik {

inline constexpr std::string_view kUpdateAvailableEvent = "mervik-update-available";
inline constexpr std::string_view kUpdateStateEvent = "mervik-update-state";

struct UpdateMethodDeps {
  std::shared_ptr<DesktopUpdater> updates;  // absent: every method answers at once
  Context ctx;                               // the application's
  // The active account and whether this is a secondary window, for the restart.
  std::function<std::string()> activeAccount;
  std::function<bool()> secondary;
  // Asks the shell to quit, after ApplyUpdate prepared the restart.
  std::function<void()> quit;
};

void bindUpdateMethods(BoundMethods& methods, UpdateMethodDeps deps);

// {"ready": …, "restart": …}.
std::string updateStateJson(const DesktopUpdateState& state);

// Polls the shared state every second and emits "mervik-update-state" when what this process
// sees changed (nothing while both stay empty). Stops with its context or on destruction.
class UpdateWatcher {
 public:
  UpdateWatcher(std::shared_ptr<DesktopUpdater> updates, std::shared_ptr<ShellContext> shell, const Context& ctx);
  ~UpdateWatcher();
  UpdateWatcher(const UpdateWatcher&) = delete;
  UpdateWatcher& operator=(const UpdateWatcher&) = delete;

  void stop();

 private:
  Context ctx_;
  std::thread thread_;
};

}  // namespace mervik
