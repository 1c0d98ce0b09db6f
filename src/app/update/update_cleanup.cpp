// Removing the executables that updates moved aside, once no process runs from them.

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/update/desktop_updater.hpp"

namespace mervik {

namespace fs = std::filesystem;

namespace {

constexpr auto kCleanupLimit = std::chrono::seconds(60);
constexpr auto kCleanupPause = std::chrono::milliseconds(250);
constexpr auto kRemoveLockLimit = std::chrono::seconds(5);

bool isBackupName(const std::string& name, const std::string& base) {
  const std::string prefix = base + ".update-old";
  return name == prefix || name.starts_with(prefix + "-");
}

// A file still held by someone: worth another pass.
bool retryable(int err) { return err == EBUSY || err == EACCES || err == EPERM || err == ETXTBSY; }

// Causes of a failed removal that the clean-up tells apart.
const Error errBackupGone("backup already removed");
const Error errBackupBusy("backup still in use");

}  // namespace

Result<void> DesktopUpdater::removeBackup(const fs::path& backup) {
  auto held = lock(Context::background().withTimeout(kRemoveLockLimit), kStateLockSuffix);
  if (!held) return fail(held.error());
  auto original = executableIsOriginal();
  if (!original) return fail(original.error());
  // Another process replaced the executable since this one started: the backup may be the
  // file this process runs from, and that process's own clean-up removes it.
  if (!*original) return {};
  if (::unlink(backup.c_str()) != 0) {
    const int err = errno;
    const std::string text = "remove " + backup.string() + ": " + std::error_code(err, std::generic_category()).message();
    if (err == ENOENT) return fail(Error(text, errBackupGone));
    if (retryable(err)) return fail(Error(text, errBackupBusy));
    return fail(text);
  }
  return {};
}

Result<void> DesktopUpdater::cleanupBackup(const Context& ctx) {
  const auto deadline = Context::Clock::now() + kCleanupLimit;
  const fs::path folder = path_.parent_path();
  const std::string base = path_.filename().string();
  while (true) {
    std::optional<Error> remembered;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("listing " + folder.string() + ": " + ec.message());
    std::vector<fs::path> backups;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail("listing " + folder.string() + ": " + ec.message());
      std::error_code typeError;
      if (it->is_directory(typeError)) continue;
      if (isBackupName(it->path().filename().string(), base)) backups.push_back(it->path());
    }
    for (const auto& backup : backups) {
      auto removed = removeBackup(backup);
      if (removed) continue;
      if (is(removed.error(), errBackupGone)) continue;
      if (!is(removed.error(), errBackupBusy)) return removed;
      remembered = removed.error();
    }
    if (!remembered) return {};
    if (Context::Clock::now() >= deadline) return fail(*remembered);
    if (!ctx.sleepFor(kCleanupPause)) return fail(*remembered);
  }
}

}  // namespace mervik
