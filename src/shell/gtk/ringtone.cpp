#include "shell/gtk/ringtone.hpp"

#ifdef MERVIK_HAVE_CANBERRA

#include <canberra.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace mervik::shell {

namespace {

// The state of one ringtone, shared with canberra's finish callbacks through the registry
// below, so that a callback that comes after the ringtone is gone finds nothing.
struct RingState {
  std::mutex mu;
  std::condition_variable changed;
  bool wanted = false;
  bool finished = false;
  std::uint32_t id = 0;  // of the current ring; 0 for none
};

// One canberra context for the process, never destroyed: destroying it unloads its sound
// backend while the backend's threads may still run (a crash at exit). Null when canberra
// cannot start; tried again on the next ring.
ca_context* soundContext() {
  static std::mutex mu;
  static ca_context* context = nullptr;
  std::lock_guard lock(mu);
  if (!context) {
    ca_context* made = nullptr;
    if (ca_context_create(&made) != CA_SUCCESS) return nullptr;
    ca_context_change_props(made, CA_PROP_APPLICATION_NAME, "Mervik", CA_PROP_APPLICATION_ID, "mervik", nullptr);
    context = made;
  }
  return context;
}

// Ring ids (unique in the process) to the ringtone playing them.
struct Registry {
  std::mutex mu;
  std::map<std::uint32_t, std::weak_ptr<RingState>> rings;
  std::uint32_t lastId = 0;
};

Registry& registry() {
  static auto* rings = new Registry();  // outlives every callback
  return *rings;
}

void onFinished(ca_context*, std::uint32_t id, int error, void*) {
  std::shared_ptr<RingState> state;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.rings.find(id);
    if (it != r.rings.end()) state = it->second.lock();
  }
  if (!state) return;
  std::lock_guard lock(state->mu);
  if (id != state->id) return;
  state->finished = true;
  // A round that failed part-way would fail again at once: the loop ends there.
  if (error != CA_SUCCESS) state->wanted = false;
  state->changed.notify_all();
}

// Without the state's lock held (canberra may call back from inside).
bool playOnce(std::uint32_t id) {
  ca_context* context = soundContext();
  if (!context) return false;
  ca_proplist* props = nullptr;
  if (ca_proplist_create(&props) != CA_SUCCESS) return false;
  ca_proplist_sets(props, CA_PROP_EVENT_ID, "phone-incoming-call");
  ca_proplist_sets(props, CA_PROP_EVENT_DESCRIPTION, "Входящий звонок");
  ca_proplist_sets(props, CA_PROP_MEDIA_ROLE, "event");
  const int played = ca_context_play_full(context, id, props, &onFinished, nullptr);
  ca_proplist_destroy(props);
  return played == CA_SUCCESS;
}

class CanberraRingtone final : public LoopingSound {
 public:
  ~CanberraRingtone() override { stop(); }

  bool start() override {
    stop();
    std::uint32_t id = 0;
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      id = ++r.lastId;
      r.rings[id] = state_;
    }
    {
      std::lock_guard lock(state_->mu);
      state_->id = id;
      state_->finished = false;
      state_->wanted = true;
    }
    if (!playOnce(id)) {
      forget(id);
      return false;
    }
    // Canberra calls back on its own thread, where starting the next round could deadlock
    // its backend; a thread of ours replays instead.
    replayer_ = std::thread([state = state_, id] { replay(*state, id); });
    return true;
  }

  void stop() override {
    std::uint32_t id = 0;
    {
      std::lock_guard lock(state_->mu);
      id = state_->id;
      state_->wanted = false;
      state_->changed.notify_all();
    }
    if (replayer_.joinable()) replayer_.join();
    if (id == 0) return;
    forget(id);
    // After the replayer ended, so no round starts behind it.
    if (ca_context* context = soundContext()) ca_context_cancel(context, id);
  }

 private:
  void forget(std::uint32_t id) {
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      r.rings.erase(id);
    }
    std::lock_guard lock(state_->mu);
    if (state_->id == id) state_->id = 0;
    state_->wanted = false;
  }

  static void replay(RingState& state, std::uint32_t id) {
    std::unique_lock lock(state.mu);
    while (true) {
      state.changed.wait(lock, [&] { return state.finished || !state.wanted; });
      if (!state.wanted) return;
      state.finished = false;
      lock.unlock();
      const bool played = playOnce(id);
      lock.lock();
      if (!played) {
        state.wanted = false;
        return;
      }
    }
  }

  const std::shared_ptr<RingState> state_ = std::make_shared<RingState>();
  std::thread replayer_;
};

}  // namespace

std::unique_ptr<LoopingSound> callRingtone() { return std::make_unique<CanberraRingtone>(); }

}  // namespace mervik::shell

#else

namespace mervik::shell {

std::unique_ptr<LoopingSound> callRingtone() { return nullptr; }

}  // namespace mervik::shell

#endif
