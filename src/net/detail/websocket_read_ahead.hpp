#pragma once
// Whole messages the WebSocket client has read ahead of its caller. Bounded by count and bytes:
// once full, the client stops reading the socket (so at most the byte limit plus one largest
// message is held) until the caller has taken it down to half. Not thread-safe except for
// mayBeEmpty(): the client guards it with its own lock.

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace mervik::detail {

class WsReadAhead {
 public:
  // Room for many small messages: the reading thread is woken to go on once per half queue,
  // and the more the queue still holds then, the less its wake-up stalls the caller.
  static constexpr std::size_t kMaxMessages = 64;
  static constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;
  // Spent buffers kept for reuse, and the largest one kept (larger ones are freed).
  static constexpr std::size_t kMaxSpare = 8;
  static constexpr std::size_t kMaxSpareCapacity = 16 * 1024;

  bool empty() const { return messages_.empty(); }
  // Without the lock: a hint for a reader that looks before it goes to sleep.
  bool mayBeEmpty() const { return count_.load(std::memory_order_acquire) == 0; }

  // Appends a message; false when the queue is now full and reading should pause.
  bool push(std::string message) {
    bytes_ += message.size();
    messages_.push_back(std::move(message));
    count_.store(messages_.size(), std::memory_order_release);
    return messages_.size() < kMaxMessages && bytes_ < kMaxBytes;
  }

  // Takes the oldest message; the queue must not be empty.
  std::string pop() {
    std::string out = std::move(messages_.front());
    messages_.pop_front();
    count_.store(messages_.size(), std::memory_order_relaxed);
    bytes_ -= out.size();
    return out;
  }

  // A spent message buffer for the reading thread to fill again; dropped beyond the bounds.
  void recycle(std::string buffer) {
    if (buffer.capacity() > kMaxSpareCapacity || spare_.size() >= kMaxSpare) return;
    buffer.clear();
    spare_.push_back(std::move(buffer));
  }

  // A spent buffer (empty, with its capacity), or an empty string when none is kept.
  std::string reuse() {
    if (spare_.empty()) return {};
    std::string out = std::move(spare_.back());
    spare_.pop_back();
    return out;
  }

  // Whether reading paused by a full queue may resume.
  bool drainedEnough() const { return messages_.size() <= kMaxMessages / 2 && bytes_ <= kMaxBytes / 2; }

 private:
  std::deque<std::string> messages_;
  std::vector<std::string> spare_;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> count_{0};
};

}  // namespace mervik::detail
