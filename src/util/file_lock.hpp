#pragma once
// Waiting for an exclusive flock(2) within a context. flock itself cannot be woken by a context,
// so the wait polls a non-blocking attempt and sleeps on the context in between.

#include <chrono>

#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

// Takes an exclusive flock on `fd`. The first attempt is made at once; between attempts the wait
// sleeps `pause`, doubling it up to `maxPause` (by default it stays at `pause`). Fails with the
// context's own error (errCanceled or errDeadlineExceeded) when `ctx` ends first, or with the
// system's reason (the strerror text alone) when flock fails for another cause than a holder.
[[nodiscard]] Result<void> lockExclusive(const Context& ctx, int fd, std::chrono::milliseconds pause,
                                         std::chrono::milliseconds maxPause = {});

// True for the error of a wait that the context ended (as opposed to a failing flock).
bool lockWaitEnded(const Error& err);

}  // namespace mervik
