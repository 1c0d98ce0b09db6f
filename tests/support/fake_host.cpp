/*
 * Backs the core's host operations with mutex-guarded state that a test sets and reads. platform()
 * builds closures over this object: the configuration and idle time are looked up at the moment of
 * the call, while events, rings, addresses and tokens are appended to vectors. Getters return
 * copies made under the same mutex, so the core may call from other threads meanwhile. The waiting
 * methods share one condition variable, which Emit and OpenURL signal.
 */
#include "support/fake_host.hpp"

namespace mervik::test {

FakeHost::FakeHost() = default;

Platform FakeHost::platform() {
  Platform p;
  p.Device = "desktop";
  p.LoadConfig = [this]() -> Result<Config> {
    std::lock_guard lock(mu_);
    if (configError_) return fail(*configError_);
    return config_;
  };
  p.Emit = [this](const std::string& session, std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back({session, std::move(event)});
    cv_.notify_all();
  };
  p.Ring = [this](bool on) {
    std::lock_guard lock(mu_);
    rings_.push_back(on);
  };
  p.IdleTime = [this] {
    std::lock_guard lock(mu_);
    return idle_;
  };
  p.OpenURL = [this](const std::string& url) {
    std::lock_guard lock(mu_);
    openedURLs_.push_back(url);
    cv_.notify_all();
  };
  // Guards website_ only; the closures take the lock themselves when they are called later.
  // Whether Website and StoreToken exist is settled here, and Website holds its own copy of the
  // service, so a later setWebsite() does not change this Platform.
  std::lock_guard lock(mu_);
  if (website_) {
    p.Website = [service = *website_]() -> Result<Service> { return service; };
    p.StoreToken = [this](const std::string& name, const std::string& value) -> Result<void> {
      std::lock_guard lock(mu_);
      storedTokens_.push_back({name, value});
      if (storeTokenError_) return fail(*storeTokenError_);
      return {};
    };
  }
  return p;
}

void FakeHost::setConfig(Config config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  // LoadConfig looks at the error first, so one left over would hide the new configuration.
  configError_.reset();
}

void FakeHost::setConfigError(std::string text) {
  std::lock_guard lock(mu_);
  configError_ = std::move(text);
}

void FakeHost::setIdle(std::optional<std::chrono::milliseconds> idle) {
  std::lock_guard lock(mu_);
  idle_ = idle;
}

void FakeHost::setWebsite(Service service) {
  std::lock_guard lock(mu_);
  website_ = std::move(service);
}

void FakeHost::setStoreTokenError(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  storeTokenError_ = std::move(text);
}

std::vector<EmittedEvent> FakeHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<EmittedEvent> FakeHost::waitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  return events_;
}

// Each wake-up scans from the oldest event, so events emitted before the call count too. `match`
// runs with mu_ held and must not call back into this host: the mutex is not recursive.
std::optional<EmittedEvent> FakeHost::waitForEvent(const std::function<bool(const EmittedEvent&)>& match,
                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<EmittedEvent> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (match(e)) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<bool> FakeHost::rings() const {
  std::lock_guard lock(mu_);
  return rings_;
}

std::vector<StoredToken> FakeHost::storedTokens() const {
  std::lock_guard lock(mu_);
  return storedTokens_;
}

std::vector<std::string> FakeHost::openedURLs() const {
  std::lock_guard lock(mu_);
  return openedURLs_;
}

std::optional<std::string> FakeHost::waitForOpenedURL(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return openedURLs_.size() > index; })) return std::nullopt;
  return openedURLs_[index];
}

}  // namespace mervik::test
