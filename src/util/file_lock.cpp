/*
 * A retry loop that ends with the lock, a real flock failure or the end of the context.
 */
#include "util/file_lock.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mervik {

Result<void> lockExclusive(const Context& ctx, int fd, std::chrono::milliseconds pause,
                           std::chrono::milliseconds maxPause) {
  // Lifts the default of zero to `pause`; 10 ms with a cap of 50 waits 10, 20, 40, 50, 50.
  maxPause = std::max(maxPause, pause);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(std::strerror(errno));
    if (!ctx.sleepFor(pause)) return fail(ctx.err().value_or(errCanceled));
    pause = std::min(pause * 2, maxPause);
  }
}

bool lockWaitEnded(const Error& err) { return err.is(errCanceled) || err.is(errDeadlineExceeded); }

}  // namespace mervik
