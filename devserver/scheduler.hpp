#pragma once
// A single background thread that runs tasks at given times (the demo friends' delayed answers).
// Tasks run one after another on that thread; stop() drops the ones not yet due and joins it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace mervik::devserver {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `task` on the scheduler's thread once `delay` has passed (never after stop()).
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  // Drops the pending tasks, waits for a running one and joins the thread. Idempotent; not from a task.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mervik::devserver
