#pragma once
// The per-user folders of this machine: configuration, cache, data, runtime, the running
// executable and home.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/environment.hpp"

namespace mervik {

// The folders are fixed when the object is made; every method is a cheap accessor. Paths are
// absolute. Thread-safe (read-only after construction).
class Folders {
 public:
  virtual ~Folders() = default;

  // The roaming configuration folder (the settings, account store and keys live below it).
  virtual std::filesystem::path config() const = 0;
  // The local cache folder (contents may be removed by the user at any time).
  virtual std::filesystem::path cache() const = 0;
  // The local data folder (kept, but not roaming).
  virtual std::filesystem::path data() const = 0;
  // The per-session runtime folder, owned by this user and private; nullopt when the session
  // does not provide a usable one.
  virtual std::optional<std::filesystem::path> runtime() const = 0;
  // The running executable with links resolved.
  virtual std::filesystem::path executable() const = 0;
  // The user's home folder.
  virtual std::filesystem::path home() const = 0;
};

}  // namespace mervik
