/*
 * Bounds concurrent fetches by counting used slots under a mutex: acquire waits until the count is
 * below the limit, and destroying the returned Slot lowers it and wakes one waiter.
 */
#include "core/client/media/fetch_limiter.hpp"

namespace mervik {

FetchLimiter::Slot::~Slot() {
  // A moved-from Slot has no owner and releases nothing.
  if (owner_) owner_->release();
}

Result<FetchLimiter::Slot> FetchLimiter::acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.wait(freed_, lock, [&] { return used_ < slots_; })) {
    return fail(ctx.err().value_or(errCanceled));
  }
  ++used_;
  return Slot(this);
}

std::size_t FetchLimiter::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

void FetchLimiter::release() {
  {
    std::lock_guard lock(mu_);
    --used_;
  }
  freed_.notify_one();
}

FetchLimiter& relayFetchLimiter() {
  static FetchLimiter limiter(kRelayFetchSlots);
  return limiter;
}

}  // namespace mervik
