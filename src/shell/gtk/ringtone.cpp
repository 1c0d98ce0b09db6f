#include "shell/gtk/ringtone.hpp"

#ifdef MERVIK_HAVE_CANBERRA

#include <canberra.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace mervik::shell {

namespace {

class CanberraRingtone final : public LoopingSound {
 public:
  ~CanberraRingtone() override {
    stop();
    if (context_) ca_context_destroy(context_);
  }

  bool start() override {
    stop();
    std::unique_lock lock(mu_);
    if (!context_ && ca_context_create(&context_) != CA_SUCCESS) {
      context_ = nullptr;
      return false;
    }
    ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Mervik", CA_PROP_APPLICATION_ID, "mervik", nullptr);
    finished_ = false;
    // Each ring has its own id, so that the end of an earlier one, reported late, is not
    // taken for a round of this one.
    const std::uint32_t id = ++playId_;
    lock.unlock();
    if (!playOnce(id)) return false;
    lock.lock();
    wanted_ = true;
    // Canberra calls back on its own thread, where starting the next round could deadlock
    // its backend; a thread of ours replays instead.
    replayer_ = std::thread([this] { replay(); });
    return true;
  }

  void stop() override {
    std::thread replayer;
    std::uint32_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = playId_;
      if (!wanted_ && !replayer_.joinable()) return;
      wanted_ = false;
      changed_.notify_all();
      replayer = std::move(replayer_);
    }
    if (replayer.joinable()) replayer.join();
    // After the replayer ended, so no round starts behind it; without mu_, since canberra may
    // finish the round from inside the call.
    if (context_) ca_context_cancel(context_, id);
  }

 private:
  static void onFinished(ca_context*, std::uint32_t id, int error, void* self) {
    auto& ring = *static_cast<CanberraRingtone*>(self);
    std::lock_guard lock(ring.mu_);
    if (id != ring.playId_) return;
    ring.finished_ = true;
    // A round that failed part-way would fail again at once: the loop ends there.
    if (error != CA_SUCCESS) ring.wanted_ = false;
    ring.changed_.notify_all();
  }

  // Without mu_ held (the finish callback takes it).
  bool playOnce(std::uint32_t id) {
    ca_proplist* props = nullptr;
    if (ca_proplist_create(&props) != CA_SUCCESS) return false;
    ca_proplist_sets(props, CA_PROP_EVENT_ID, "phone-incoming-call");
    ca_proplist_sets(props, CA_PROP_EVENT_DESCRIPTION, "Входящий звонок");
    ca_proplist_sets(props, CA_PROP_MEDIA_ROLE, "event");
    const int played = ca_context_play_full(context_, id, props, &CanberraRingtone::onFinished, this);
    ca_proplist_destroy(props);
    return played == CA_SUCCESS;
  }

  void replay() {
    std::unique_lock lock(mu_);
    const std::uint32_t id = playId_;
    while (true) {
      changed_.wait(lock, [&] { return finished_ || !wanted_; });
      if (!wanted_) return;
      finished_ = false;
      lock.unlock();
      const bool played = playOnce(id);
      lock.lock();
      if (!played) {
        wanted_ = false;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  ca_context* context_ = nullptr;
  bool wanted_ = false;
  bool finished_ = false;
  std::uint32_t playId_ = 0;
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
