#pragma once
// Context carries cancellation and a deadline from an owner to the work it starts
// (client → connection → file session → transfer). Cancelling a context cancels every context
// derived from it; a deadline cancels it when the time comes. Every blocking wait observes it:
// `sleepFor`, `wait` on a condition variable, and `onDone` hooks that abort blocking I/O.
//
// A Context is a cheap shared handle; copies refer to the same context. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "util/error.hpp"

namespace mervik {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context background();

  // A child that ends with this context or when cancelled itself.
  Context withCancel() const;
  // A child that also ends at `deadline` (the earlier of its own and the parent's).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Ends this context and its children; err() becomes errCanceled. Later calls do nothing.
  void cancel() const;

  bool done() const;
  // errCanceled or errDeadlineExceeded once done, nullopt before.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt without one; zero or less when passed).
  std::optional<Clock::duration> remaining() const;

  // Sleeps for `d` or until the context ends. True when the full time passed, false when the
  // context ended first.
  bool sleepFor(Clock::duration d) const;

  // Waits on `cv` until `pred()` holds or the context ends; returns pred(). `lock` must hold
  // the mutex that guards what pred reads.
  template <typename Lock, typename Pred>
  bool wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, token(), std::move(pred));
  }
  // As `wait`, giving up at `until` as well.
  template <typename Lock, typename Pred>
  bool waitUntil(std::condition_variable_any& cv, Lock& lock, Clock::time_point until, Pred pred) const {
    return cv.wait_until(lock, token(), until, std::move(pred));
  }

  std::stop_token token() const;

  // Runs `f` once when the context ends (at once, on this thread, if it already has). Dropping
  // the hook unregisters it; after the drop returns, `f` is not running and will not run.
  using DoneHook = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  [[nodiscard]] DoneHook onDone(std::function<void()> f) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void end(State& state, int reason);
  friend class ContextTimer;

  std::shared_ptr<State> state_;
};

// A scope that cancels its context when it ends (for work that must stop with its caller).
class CancelOnExit {
 public:
  explicit CancelOnExit(Context ctx) : ctx_(std::move(ctx)) {}
  ~CancelOnExit() { ctx_.cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context ctx_;
};

}  // namespace mervik
