#pragma once
// A fake host for the core: hands out a Platform whose operations record what the core did
// (emitted events, ringing) and answer what the test set (configuration, idle time).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/client/platform.hpp"

namespace mervik::test {

struct EmittedEvent {
  std::string attempt;
  std::string event;  // the JSON text exactly as emitted
};

class FakeHost {
 public:
  FakeHost();

  // A Platform whose operations call into this host; the host must outlive every user of it.
  Platform platform();

  void setConfig(Config config);
  void setConfigError(std::string text);
  // nullopt: the system cannot tell the idle time.
  void setIdle(std::optional<std::chrono::milliseconds> idle);

  std::vector<EmittedEvent> events() const;
  // Waits until at least `count` events were emitted or `timeout` passed; returns the events.
  std::vector<EmittedEvent> waitForEvents(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until an event for which `match` holds has been emitted; returns the first such event,
  // or nullopt when none came within `timeout`.
  std::optional<EmittedEvent> waitForEvent(const std::function<bool(const EmittedEvent&)>& match,
                                           std::chrono::milliseconds timeout) const;
  // The ringing switches in the order the core set them.
  std::vector<bool> rings() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Config config_;
  std::optional<std::string> configError_;
  std::optional<std::chrono::milliseconds> idle_;
  std::vector<EmittedEvent> events_;
  std::vector<bool> rings_;
};

}  // namespace mervik::test
