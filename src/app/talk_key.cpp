#include "app/talk_key.hpp"

namespace mervik {

TalkKey::TalkKey(std::shared_ptr<InputState> input, EdgeSink sink, Context parent, std::chrono::milliseconds interval)
    : input_(std::move(input)), sink_(std::move(sink)), parent_(std::move(parent)), interval_(interval) {}

TalkKey::~TalkKey() { stop(); }

bool TalkKey::watch(std::int64_t generation, std::int64_t virtualKey) {
  std::lock_guard lock(mu_);
  if (generation <= generation_) return true;
  generation_ = generation;
  cancelLocked();
  if (virtualKey < 1 || virtualKey > 254) return true;
  if (stopped_ || !input_) return false;
  const int key = static_cast<int>(virtualKey);
  // The state at binding time is the baseline: a key already held is reported only when it
  // is released.
  const KeyState initial = input_->keyState(key);
  if (initial == KeyState::Unknown) return false;
  watcherCtx_ = parent_.withCancel();
  watcher_ = std::thread(&TalkKey::poll, this, watcherCtx_, generation, key, initial == KeyState::Down);
  return true;
}

void TalkKey::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cancelLocked();
}

// The poller never takes the lock, so joining under it cannot deadlock; joining here keeps
// "one watcher at a time" true even for a moment.
void TalkKey::cancelLocked() {
  watcherCtx_.cancel();
  if (watcher_.joinable()) watcher_.join();
}

void TalkKey::poll(Context ctx, std::int64_t generation, int virtualKey, bool down) const {
  while (ctx.sleepFor(interval_)) {
    // A key that can no longer be read (the display went away) counts as released, so the
    // microphone does not stay open.
    const bool now = input_->keyState(virtualKey) == KeyState::Down;
    if (now == down || ctx.done()) continue;
    down = now;
    sink_(generation, down);
  }
}

}  // namespace mervik
