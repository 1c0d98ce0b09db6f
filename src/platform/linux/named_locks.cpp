#include "platform/linux/named_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/linux/posix_util.hpp"
#include "util/file_lock.hpp"

namespace mervik {

namespace {

using platform_linux::errnoError;
using platform_linux::UniqueFd;

// No '/' is allowed, so the prefix stays within one path component. Empty passes and stands for
// the user id.
bool validPrefix(std::string_view prefix) {
  return prefix.size() <= 64 && std::all_of(prefix.begin(), prefix.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
         });
}

// Opens (making it if missing) the lock folder and checks that only this user controls it.
Result<UniqueFd> openPrivateFolder(const std::filesystem::path& folder) {
  bool created = ::mkdir(folder.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return fail(errnoError("create lock folder", folder, errno));
  // The checks below use this descriptor, not the path, so the folder checked is the one used even
  // if the path is swapped meanwhile.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return fail("refusing lock folder " + folder.string() + ": not a folder");
    return fail(errnoError("open lock folder", folder, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat lock folder", folder, errno));
  if (st.st_uid != ::geteuid()) {
    return fail("refusing lock folder " + folder.string() + ": owned by user " + std::to_string(st.st_uid));
  }
  // The umask may have taken bits away from the mode given to mkdir.
  if (created && ::fchmod(fd.get(), 0700) != 0) return fail(errnoError("chmod lock folder", folder, errno));
  // Others may read but not write: 0755 is accepted, 0775 is refused.
  if (!created && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("refusing lock folder " + folder.string() + ": writable by group or others");
  }
  return fd;
}

HeldLock holding(UniqueFd fd) {
  // Closing the only descriptor of the open file drops the flock.
  return HeldLock([raw = fd.release()] { ::close(raw); });
}

class LinuxNamedLocks final : public NamedLocks {
 public:
  explicit LinuxNamedLocks(UniqueFd folder) : folder_(std::move(folder)) {}

  Result<Claim> claim(const std::string& name) override {
    auto fd = openLockFile(name);
    if (!fd) return fail(fd.error());
    // An inUse probe holds a shared lock for a moment; a few quick retries keep such a probe
    // from making a claim fail.
    for (int attempt = 0;; ++attempt) {
      auto taken = tryLock(fd->get());
      if (!taken) return fail(taken.error());
      if (*taken) return holding(std::move(*fd));
      // Attempts 0 to 3 make four tries with three 1 ms pauses, so a lasting holder is reported
      // after about 3 ms.
      if (attempt == 3) return fail(errLockHeld);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Only a lock file that was never made, or a shared lock that was granted, shows that nobody
  // holds the name; any other failure might hide a holder, so it counts as held.
  bool inUse(const std::string& name) override {
    if (name.empty()) return false;
    const std::string file = fileName(name);
    if (file.empty()) return true;
    // Non-blocking open: a FIFO put in place of a lock file must not stall the probe.
    UniqueFd fd(::openat(folder_.get(), file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return errno != ENOENT;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc != 0;
  }

  Result<Guard> lock(const Context& ctx, const std::string& name) override {
    auto fd = openLockFile(name);
    if (!fd) return fail(fd.error());
    if (auto err = ctx.err()) return fail(*err);
    if (auto locked = lockExclusive(ctx, fd->get(), std::chrono::milliseconds(1), std::chrono::milliseconds(25));
        !locked) {
      if (lockWaitEnded(locked.error())) return fail(locked.error());
      return fail("lock: " + locked.error().text());
    }
    return holding(std::move(*fd));
  }

 private:
  // Hashing gives 64 hex characters, so names with slashes or of great length still make a valid
  // file name.
  static std::string fileName(const std::string& name) { return platform_linux::sha256Hex(asBytes(name)); }

  Result<UniqueFd> openLockFile(const std::string& name) const {
    if (name.empty()) return fail("a lock needs a name");
    std::string file = fileName(name);
    if (file.empty()) return fail("cannot hash the lock name");
    UniqueFd fd(::openat(folder_.get(), file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!fd.valid()) return fail(errnoError("open lock file " + file, errno));
    return fd;
  }

  // True when taken, false when someone else holds it.
  static Result<bool> tryLock(int fd) {
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return fail(errnoError("lock", errno));
    }
  }

  UniqueFd folder_;
};

}  // namespace

// For user 1000 without a runtime folder, an empty prefix gives /tmp/mervik-1000 and "dev" gives
// /tmp/mervik-1000-dev: /tmp is shared between users, so the id must be in the name. This builds
// the path and creates nothing.
Result<std::filesystem::path> namedLocksFolder(const Folders& folders, std::string_view prefix) {
  if (!validPrefix(prefix)) return fail("unsuitable lock folder prefix: " + std::string(prefix));
  std::string uid = std::to_string(::geteuid());
  std::string name(prefix.empty() ? std::string_view(uid) : prefix);
  if (auto runtime = folders.runtime()) return *runtime / ("mervik-" + name);
  if (name == uid) return std::filesystem::path("/tmp") / ("mervik-" + uid);
  return std::filesystem::path("/tmp") / ("mervik-" + uid + "-" + name);
}

Result<std::unique_ptr<NamedLocks>> linuxNamedLocks(const std::filesystem::path& folder) {
  if (folder.empty()) return fail("empty lock folder path");
  auto fd = openPrivateFolder(folder);
  if (!fd) return fail(fd.error());
  return std::unique_ptr<NamedLocks>(std::make_unique<LinuxNamedLocks>(std::move(*fd)));
}

}  // namespace mervik
