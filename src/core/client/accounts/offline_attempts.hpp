#pragma once
// The limit on PIN attempts checked on this machine (an offline unlock against the wrapped
// history key, or the mobile local PIN): the waiting table, and the counters shared by every
// window process of the user through a small file in the configuration folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "util/context.hpp"
#include "util/environment.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace mervik {

extern const Error errTooEarly;  // "Слишком много попыток. Попробуйте позже"
extern const Error errWrongPIN;  // "Неверный PIN-код"

inline constexpr std::int64_t kMaxAttemptFailures = 11;

// Wrong attempts since the last right one, and the Unix second before which no attempt is tested.
struct AttemptCounters {
  std::int64_t failures = 0;
  std::int64_t retryAfter = 0;

  bool operator==(const AttemptCounters&) const = default;
};

// The counters after one more wrong PIN at `now` (Unix seconds): at most 11 failures; from the
// fifth on, a wait of 60 s doubling per failure up to 3600 s.
AttemptCounters countWrongAttempt(AttemptCounters counters, std::int64_t now);
// Whether an attempt at `now` may test the PIN.
bool attemptAllowed(const AttemptCounters& counters, std::int64_t now);
// The later wait of two sets of counters (the one with more failures, then the later time).
AttemptCounters strictest(const AttemptCounters& a, const AttemptCounters& b);

// The counters file: one JSON object of entries by key, replaced atomically, every change made
// under an exclusive flock of a lock file beside it. Thread-safe; shared between processes.
class OfflineAttempts {
 public:
  explicit OfflineAttempts(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // The counters of `key`; zero when the file or the entry is absent. A broken file reads as
  // empty (it is rewritten by the next change).
  [[nodiscard]] Result<AttemptCounters> read(const std::string& key) const;
  // Applies `change` to the counters of `key` and stores the result; waits for the lock until
  // `ctx` ends. Answers the stored counters.
  [[nodiscard]] Result<AttemptCounters> update(const Context& ctx, const std::string& key,
                                               const std::function<AttemptCounters(AttemptCounters)>& change) const;

 private:
  std::filesystem::path file_;
};

// The counters file of the user: below `dataDir` when set, else the configuration folder
// ($XDG_CONFIG_HOME or ~/.config), as "Mervik/pin-attempts.json".
[[nodiscard]] Result<std::filesystem::path> offlineAttemptsFile(const std::string& dataDir,
                                                                const EnvLookup& env = processEnvironment());

// The entry key of account `account` of the website `origin`.
std::string offlineAttemptsKey(const std::string& origin, const std::string& account);

}  // namespace mervik
