#pragma once
// Child processes through posix_spawn.

#include <memory>

#include "platform/child_process.hpp"

namespace mervik {

// The launcher of this machine (posix_spawn; signals reset to their defaults and unblocked in
// the child).
std::unique_ptr<ProcessLauncher> linuxProcessLauncher();

}  // namespace mervik
