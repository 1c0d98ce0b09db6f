#include "shell/gtk/taskbar_group.hpp"

namespace mervik::shell {

std::string taskbarGroupLockName(std::string_view classPrefix) { return std::string(classPrefix) + "TaskbarGroup"; }

Result<TaskbarGroup> configureTaskbarGroup(NamedLocks& locks, std::string_view classPrefix, long pid) {
  auto claim = locks.claim(taskbarGroupLockName(classPrefix));
  if (claim) return TaskbarGroup{std::move(*claim), windowIdentity(classPrefix, pid, true)};
  if (!is(claim.error(), errLockHeld)) return fail(claim.error());
  return TaskbarGroup{HeldLock(), windowIdentity(classPrefix, pid, false)};
}

}  // namespace mervik::shell
