#pragma once
// The push-to-talk key watched system-wide, so the key works while another window has focus.
// One watcher at a time: each binding the page sets carries a newer generation, which replaces
// the running watcher; a call that arrives late with an older generation changes nothing. The
// watcher reports only edges, tagged with its generation, so the page can drop stale ones.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/input_state.hpp"
#include "util/context.hpp"

namespace mervik {

class TalkKey {
 public:
  // Receives (generation, down) on the watcher's thread.
  using EdgeSink = std::function<void(std::int64_t generation, bool down)>;

  // `input` may be null: no key can be watched then. The watchers end with `parent`.
  TalkKey(std::shared_ptr<InputState> input, EdgeSink sink, Context parent,
          std::chrono::milliseconds interval = std::chrono::milliseconds(10));
  ~TalkKey();
  TalkKey(const TalkKey&) = delete;
  TalkKey& operator=(const TalkKey&) = delete;

  // Watches `virtualKey` (1 to 254) for `generation`; any other code stops watching. True when
  // the call changed nothing (an old generation), stopped watching, or the key is now watched;
  // false when this desktop cannot report the key (no X display, a Wayland session, a key
  // without an X keysym), so the page has to watch its own key events. Thread-safe.
  bool watch(std::int64_t generation, std::int64_t virtualKey);

  // Ends the running watcher and refuses new ones (application shutdown). Idempotent.
  void stop();

 private:
  void cancelLocked();
  void poll(Context ctx, std::int64_t generation, int virtualKey, bool down) const;

  const std::shared_ptr<InputState> input_;
  const EdgeSink sink_;
  const Context parent_;
  const std::chrono::milliseconds interval_;

  std::mutex mu_;
  std::int64_t generation_ = 0;  // the newest seen
  bool stopped_ = false;
  Context watcherCtx_ = Context::background();
  std::thread watcher_;
};

}  // namespace mervik
