#pragma once
// The newest "state" of each test chat client, for tests that wait for a condition of the
// snapshot: what was seen stays known, so a condition that already holds needs no new event.

#include <map>

#include "devserver_fixture.hpp"

namespace mervik::test {

class StateWatch {
 public:
  // The newest state of `c` once it matches `match` (without one: the newest at all), taking
  // newer ones as they come; a test failure when none matches within the patience.
  json::object until(ChatClient& c, const std::function<bool(const json::object&)>& match = {}) {
    json::object& latest = latest_[&c];
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      while (auto next = c.waitFor("state", {}, 0ms)) latest = std::move(*next);
      if (!latest.empty() && (!match || match(latest))) return latest;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        ADD_FAILURE() << "no matching state arrived";
        return latest;
      }
      if (auto next = c.waitFor("state", {}, left)) latest = std::move(*next);
    }
  }
  // Forget a client that is about to go.
  void forget(ChatClient& c) { latest_.erase(&c); }

 private:
  std::map<ChatClient*, json::object> latest_;
};

}  // namespace mervik::test
