/*
 * One thread sleeps until the earliest entry of tasks_ is due, while after() and stop() change the
 * shared state under mu_ and wake it.
 */
#include "devserver/scheduler.hpp"

#include <exception>

#include "util/log.hpp"

namespace mervik::devserver {

Scheduler::Scheduler() : thread_([this] { run(); }) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  tasks_.emplace(Clock::now() + delay, std::move(task));
  // The new task may be due before the one the thread is waiting for.
  cv_.notify_all();
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
    cv_.notify_all();
  }
  // Joined without the lock, which run() needs to finish.
  if (thread_.joinable()) thread_.join();
}

void Scheduler::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto due = tasks_.begin()->first;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    auto task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    // Unlocked so that a task can call after() itself.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      logf("devserver: a scheduled task failed: %s", e.what());
    }
    lock.lock();
  }
}

}  // namespace mervik::devserver
