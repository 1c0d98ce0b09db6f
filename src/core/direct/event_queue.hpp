#pragma once
// The bounded queue between the transport and its owner. Putting never waits, so the transport
// can feed it with its own lock held; only the owner waits, and only in pop().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/direct/event.hpp"

namespace mervik::direct {

class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 128;

  explicit EventQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Adds `event` unless the queue is full or closed; false means it was not taken.
  bool tryPush(Event event);
  // The oldest event; waits until one comes, the queue is closed or `until` passes (nullopt).
  // A closed queue hands out nothing more: what was still queued is discarded.
  std::optional<Event> pop(std::chrono::steady_clock::time_point until);
  std::optional<Event> tryPop();
  // Ends the queue for good and wakes every waiter.
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  bool closed_ = false;
};

}  // namespace mervik::direct
