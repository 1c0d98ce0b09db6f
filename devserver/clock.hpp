#pragma once
// The devserver's wall clock. Expiry rules (codes, tickets, sessions, edits) read it, so tests
// (and the control API) can move it forward instead of waiting. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace mervik::devserver {

class Clock {
 public:
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(offsetMillis_.load());
  }
  std::int64_t unixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
  std::int64_t unixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }
  // Moves this clock forward (never back).
  void advance(std::chrono::milliseconds by) {
    if (by.count() > 0) offsetMillis_ += by.count();
  }

 private:
  std::atomic<std::int64_t> offsetMillis_{0};
};

}  // namespace mervik::devserver
