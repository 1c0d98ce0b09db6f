#pragma once
// Cancels a context when no progress is reported for a while: armed when made, re-armed by
// every `progress()`, stopped when destroyed.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/context.hpp"

namespace mervik {

class StallTimer {
 public:
  StallTimer(Context ctx, std::chrono::steady_clock::duration limit);
  ~StallTimer();
  StallTimer(const StallTimer&) = delete;
  StallTimer& operator=(const StallTimer&) = delete;

  void progress();
  // True once the timer has cancelled the context.
  bool fired() const;

 private:
  void watch();

  const Context ctx_;
  const std::chrono::steady_clock::duration limit_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool stopping_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace mervik
