#include "app/transcription_module/stall_timer.hpp"

namespace mervik {

StallTimer::StallTimer(Context ctx, std::chrono::steady_clock::duration limit)
    : ctx_(std::move(ctx)), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {
  thread_ = std::thread([this] { watch(); });
}

StallTimer::~StallTimer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StallTimer::progress() {
  std::lock_guard lock(mutex_);
  deadline_ = std::chrono::steady_clock::now() + limit_;
}

bool StallTimer::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void StallTimer::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto deadline = deadline_;
    if (cv_.wait_until(lock, deadline, [&] { return stopping_ || deadline_ != deadline; })) continue;
    if (std::chrono::steady_clock::now() < deadline_) continue;
    fired_ = true;
    lock.unlock();
    ctx_.cancel();
    return;
  }
}

}  // namespace mervik
