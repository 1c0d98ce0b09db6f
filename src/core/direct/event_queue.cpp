/*
 * Hands events from a side that must not block to one that waits, through a deque and a closed
 * flag guarded by one mutex.
 */
#include "core/direct/event_queue.hpp"

namespace mervik::direct {

bool EventQueue::tryPush(Event event) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= capacity_) return false;
    events_.push_back(std::move(event));
  }
  // One event can serve only one waiter. The lock is already released, so the woken thread need
  // not wait for it.
  changed_.notify_one();
  return true;
}

std::optional<Event> EventQueue::pop(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, until, [&] { return closed_ || !events_.empty(); });
  // nullopt means either a timeout or a closed queue; a caller that must tell them apart asks
  // closed(), as pumpVoice does.
  if (closed_ || events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<Event> EventQueue::tryPop() {
  std::lock_guard lock(mu_);
  if (closed_ || events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.clear();
  }
  changed_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

}  // namespace mervik::direct
