/*
 * Sets a flag under the mutex and wakes all waiters; the flag is never reset, so a wait begun
 * after close() returns true at once.
 */
#include "core/direct/done_signal.hpp"

namespace mervik::direct {

void DoneSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool DoneSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool DoneSignal::waitUntil(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, until, [&] { return closed_; });
}

}  // namespace mervik::direct
