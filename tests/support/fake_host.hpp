#pragma once
// A fake host for the core: hands out a Platform whose operations record what the core did
// (emitted events, ringing, opened addresses, stored accounts) and answer what the test set
// (configuration, idle time, website).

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
  std::string session;
  std::string event;  // the JSON text exactly as emitted
};

// One call of Platform::StoreToken.
struct StoredToken {
  std::string name;   // the website origin
  std::string value;  // the account store text; "" removes it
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
  // Platforms made after this call have a website (answering `service`) and a StoreToken that
  // records its calls; without it both are absent.
  void setWebsite(Service service);
  // StoreToken fails with `text` (still recording the call); nullopt makes it succeed again.
  void setStoreTokenError(std::optional<std::string> text);

  std::vector<EmittedEvent> events() const;
  // Waits until at least `count` events were emitted or `timeout` passed; returns the events.
  std::vector<EmittedEvent> waitForEvents(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until an event for which `match` holds has been emitted; returns the first such event,
  // or nullopt when none came within `timeout`.
  std::optional<EmittedEvent> waitForEvent(const std::function<bool(const EmittedEvent&)>& match,
                                           std::chrono::milliseconds timeout) const;
  // The ringing switches in the order the core set them.
  std::vector<bool> rings() const;
  std::vector<StoredToken> storedTokens() const;
  // The addresses given to OpenURL, in order.
  std::vector<std::string> openedURLs() const;
  // Waits until OpenURL was called at least `index` + 1 times; answers that call's address, or
  // nullopt after `timeout`.
  std::optional<std::string> waitForOpenedURL(std::size_t index, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Config config_;
  std::optional<std::string> configError_;
  std::optional<std::chrono::milliseconds> idle_;
  std::optional<Service> website_;
  std::optional<std::string> storeTokenError_;
  std::vector<EmittedEvent> events_;
  std::vector<bool> rings_;
  std::vector<StoredToken> storedTokens_;
  std::vector<std::string> openedURLs_;
};

}  // namespace mervik::test
