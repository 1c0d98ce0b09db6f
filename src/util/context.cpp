/*
 * Implements cancellation contexts as a tree of shared states, each with a stop source and the
 * reason it ended. Cancelling or reaching a deadline ends a state, and stop callbacks pass that on
 * to its children with the same reason. A single timer thread serves the deadlines that lie ahead.
 * Waits and hooks build on the stop token, so they react without polling.
 */
#include "util/context.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace mervik {

namespace {
constexpr int kLive = 0;
constexpr int kCanceled = 1;
constexpr int kDeadline = 2;
// now + d, saturated so that "wait practically forever" durations do not overflow.
Context::Clock::time_point after(Context::Clock::duration d) {
  auto now = Context::Clock::now();
  if (d > Context::Clock::time_point::max() - now) return Context::Clock::time_point::max();
  return now + d;
}

}  // namespace

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kLive};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  // Forwards the parent's end to this context; declared last so it is dropped first.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
};

// The exchange succeeds only from kLive, so the first reason stays: a cancel after the deadline
// still reads as kDeadline. The reason is set before the stop request because the callbacks that
// request runs, such as parentLink, read it.
void Context::end(State& state, int reason) {
  int expected = kLive;
  state.reason.compare_exchange_strong(expected, reason);
  state.source.request_stop();
}

// One thread ends contexts whose deadline has passed, so hooks that abort blocking I/O run
// on time even when nobody polls.
class ContextTimer {
 public:
  static ContextTimer& instance() {
    static ContextTimer timer;
    return timer;
  }

  void add(Context::Clock::time_point when, const std::shared_ptr<Context::State>& state) {
    std::lock_guard lock(mu_);
    // The thread starts with the first deadline, so a program without deadlines has none.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    // The queue holds weak pointers, so a pending deadline does not keep a dropped context alive;
    // its entry stays until its time comes.
    queue_.emplace(when, state);
    cv_.notify_one();
  }

 private:
  ContextTimer() = default;
  ~ContextTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      auto first = queue_.begin();
      auto when = first->first;
      if (Context::Clock::now() < when) {
        // Also wakes for an earlier deadline added meanwhile (only this thread erases, so the
        // queue stays non-empty).
        cv_.wait_until(lock, stop, when, [&] { return queue_.begin()->first < when; });
        continue;
      }
      std::weak_ptr<Context::State> weak = first->second;
      queue_.erase(first);
      if (auto state = weak.lock()) {
        // end runs hooks, and a hook that sets a new deadline calls add, which locks mu_. For the
        // same reason the state is released before locking again, as this may be its last owner.
        lock.unlock();
        Context::end(*state, kDeadline);
        state.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::jthread thread_;
};

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  child->parent = state_;
  // Plain pointers: a shared pointer to the child inside its own link would form a cycle and never
  // be freed. The child owns its parent, so both outlive the link.
  State* raw = child.get();
  State* parent = state_.get();
  // Runs at once when the parent has already ended.
  child->parentLink.emplace(state_->source.get_token(), std::function<void()>([raw, parent] {
                              end(*raw, parent->reason.load());
                            }));
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  // With a parent due in 1 s, a timeout of 5 s keeps the inherited 1 s deadline and needs no timer
  // entry; the parent's end arrives through parentLink.
  if (state_->deadline && *state_->deadline <= deadline) return child;  // the parent ends first
  child.state_->deadline = deadline;
  // A deadline already past ends the child here, so the caller sees it done on return.
  if (deadline <= Clock::now()) {
    end(*child.state_, kDeadline);
  } else {
    ContextTimer::instance().add(deadline, child.state_);
  }
  return child;
}

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(after(timeout)); }

void Context::cancel() const {
  // The root is known by having no parent; ending it would end every context derived from it.
  if (state_->parent == nullptr && !state_->parentLink) return;  // background is never cancelled
  end(*state_, kCanceled);
}

bool Context::done() const { return state_->source.stop_requested(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::stop_token Context::token() const { return state_->source.get_token(); }

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  return state_->reason.load() == kDeadline ? errDeadlineExceeded : errCanceled;
}

// Negative once the deadline has passed.
std::optional<Context::Clock::duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  return *state_->deadline - Clock::now();
}

bool Context::sleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is false throughout, so only the time or a stop request ends the wait; spurious
  // wake-ups do not.
  cv.wait_until(lock, state_->source.get_token(), after(d), [] { return false; });
  return !done();
}

// Runs `f` at once, in the calling thread, when the context has already ended. Destroying the hook
// unregisters it.
Context::DoneHook Context::onDone(std::function<void()> f) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(f));
}

}  // namespace mervik
