#pragma once
// The taskbar identity of a window process. The first running process of a service holds the
// group claim and keeps the shared class "Mervik"; every process that starts while another
// holds it takes a class of its own, so that its window gets its own taskbar button. The claim
// ends with the process, however it ends.

#include <string_view>

#include "platform/named_locks.hpp"
#include "shell/gtk/window_identity.hpp"
#include "util/result.hpp"

namespace mervik::shell {

struct TaskbarGroup {
  HeldLock claim;  // held by the first process only; releasing it ends the group claim
  WindowIdentity identity;
};

// The name of the claim for the class prefix of a service.
std::string taskbarGroupLockName(std::string_view classPrefix);

// Fails only when the claim can be neither taken nor found held.
[[nodiscard]] Result<TaskbarGroup> configureTaskbarGroup(NamedLocks& locks, std::string_view classPrefix, long pid);

}  // namespace mervik::shell
