/*
 * Counts wrong PIN attempts per account in a JSON file and works out how long the next attempt
 * must wait. An update reads the file, applies the caller's change and replaces the file, all
 * under an exclusive lock, so windows do not lose each other's counts. Reads take no lock. The
 * counting rules are plain functions without file access, so counters kept elsewhere can use them
 * too.
 */
#include "core/client/accounts/offline_attempts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <boost/json/object.hpp>

#include "core/client/data_folder.hpp"
#include "platform/file_io.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto/sha256.hpp"
#include "util/file_lock.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

const Error errTooEarly("Слишком много попыток. Попробуйте позже");
const Error errWrongPIN("Неверный PIN-код");

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileSize = 1 << 20;
constexpr auto kLockPoll = std::chrono::milliseconds(5);

// An exclusive flock on `path`, held until the descriptor closes (closing the only descriptor
// drops the lock).
Result<UniqueFd> lockFile(const Context& ctx, const fs::path& path) {
  UniqueFd fd = openFile(path, O_RDWR | O_CREAT, 0600);
  if (!fd.valid()) return fail("Не удалось открыть файл попыток PIN-кода: " + std::string(std::strerror(errno)));
  if (auto locked = lockExclusive(ctx, fd.get(), kLockPoll); !locked) {
    // An ended wait is returned unchanged, so the caller can tell it from a lock that failed.
    if (lockWaitEnded(locked.error())) return fail(locked.error());
    return fail("Не удалось открыть файл попыток PIN-кода: " + locked.error().text());
  }
  return fd;
}

// A file that does not exist yet gives no entries, so the first update needs no set-up.
boost::json::object readEntries(const fs::path& file) {
  auto bytes = readFileLimited(file, kMaxFileSize);
  if (!bytes) return {};
  auto parsed = parseJson(asText(*bytes));
  if (!parsed || !parsed->is_object()) return {};
  return parsed->get_object();
}

AttemptCounters entryCounters(const boost::json::object& entries, const std::string& key) {
  const boost::json::object* entry = memberObject(entries, key);
  if (entry == nullptr) return {};
  AttemptCounters counters;
  // The upper bound keeps a count read from the file within the range countWrongAttempt works
  // with; negative values become 0.
  counters.failures = std::clamp<std::int64_t>(memberInt64(*entry, "Failures").value_or(0), 0, kMaxAttemptFailures);
  counters.retryAfter = std::max<std::int64_t>(memberInt64(*entry, "RetryAfter").value_or(0), 0);
  return counters;
}

}  // namespace

// The first four failures cost no wait. From the fifth on the wait doubles, up to an hour: 5
// failures give 60 << 0 = 60 seconds, 6 give 120, 10 give 1920, and 11 would give 3840 but are cut
// to 3600.
AttemptCounters countWrongAttempt(AttemptCounters counters, std::int64_t now) {
  counters.failures = std::min(counters.failures + 1, kMaxAttemptFailures);
  if (counters.failures < 5) {
    counters.retryAfter = 0;
    return counters;
  }
  const std::int64_t wait = std::min<std::int64_t>(std::int64_t{60} << (counters.failures - 5), 3600);
  counters.retryAfter = now + wait;
  return counters;
}

bool attemptAllowed(const AttemptCounters& counters, std::int64_t now) { return now >= counters.retryAfter; }

// Each field is taken on its own, so {3, 500} and {6, 200} give {6, 500}, which neither side held.
AttemptCounters strictest(const AttemptCounters& a, const AttemptCounters& b) {
  return AttemptCounters{std::max(a.failures, b.failures), std::max(a.retryAfter, b.retryAfter)};
}

OfflineAttempts::OfflineAttempts(fs::path file) : file_(std::move(file)) {}

Result<AttemptCounters> OfflineAttempts::read(const std::string& key) const {
  // Writes replace the file atomically, so a reader needs no lock.
  return entryCounters(readEntries(file_), key);
}

// `change` runs while the file lock is held and gets zero counters for an unknown key. It should
// be quick, since other windows' updates wait for it.
Result<AttemptCounters> OfflineAttempts::update(const Context& ctx, const std::string& key,
                                                const std::function<AttemptCounters(AttemptCounters)>& change) const {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return fail("Не удалось создать папку настроек: " + ec.message());
  // The lock sits on a neighbouring file because each write replaces the data file: a lock on the
  // data file itself would stay with the replaced one, and another window could lock the new one
  // at the same time.
  auto lock = lockFile(ctx, fs::path(file_.string() + ".lock"));
  if (!lock) return fail(lock.error());

  boost::json::object entries = readEntries(file_);
  const AttemptCounters before = entryCounters(entries, key);
  const AttemptCounters after = change(before);
  // Nothing to write when the counters did not change.
  if (after == before && (entries.contains(key) || after == AttemptCounters{})) return after;
  // Zero counters are stored as no entry, which entryCounters reads back as zeros, so the file
  // does not grow with accounts that have no failures.
  if (after == AttemptCounters{}) {
    entries.erase(key);
  } else {
    boost::json::object entry;
    entry["Failures"] = after.failures;
    entry["RetryAfter"] = after.retryAfter;
    entries[key] = std::move(entry);
  }
  if (auto written = writeFileAtomic(file_, asBytes(serializeJson(entries))); !written) return fail(written.error());
  return after;
}

Result<fs::path> offlineAttemptsFile(const std::string& dataDir, const EnvLookup& env) {
  auto base = clientDataFolder(dataDir, env);
  if (!base) return fail(base.error());
  return *base / "pin-attempts.json";
}

std::string offlineAttemptsKey(const std::string& origin, const std::string& account) {
  std::string material = origin;
  // The zero byte marks where the origin ends; without it "ab" + "c" and "a" + "bc" would share a
  // key.
  material.push_back('\0');
  material += account;
  return hexEncode(sha256(asBytes(material)));
}

}  // namespace mervik
