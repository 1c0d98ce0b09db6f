#pragma once
// A one-shot signal: closed once, observed by any number of threads.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mervik::direct {

class DoneSignal {
 public:
  // Idempotent; wakes every waiter.
  void close();
  bool closed() const;
  // True when the signal is closed, waiting for it until `until` at most.
  bool waitUntil(std::chrono::steady_clock::time_point until) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool closed_ = false;
};

}  // namespace mervik::direct
