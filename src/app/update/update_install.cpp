// Installing a staged release over the executable, restarting into it, and the silent install
// at exit.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/update/desktop_updater.hpp"
#include "app/update/update_version.hpp"
#include "util/fault_points.hpp"
#include "util/log.hpp"

namespace mervik {

const Error errNoDownloadedUpdate("no downloaded update");
const Error errExecutableChanged("the installed executable has already changed");
const Error errStagedMismatch("staged binary does not match the signed manifest");
const Error errNoRestartRequested("no restart requested for this version");
const Error errInstalledMismatch("installed binary does not match the signed update");
const Error errPackageManaged("the executable is updated by the package manager");

namespace fs = std::filesystem;

namespace {

constexpr auto kFinishLimit = std::chrono::seconds(5);

Error systemError(std::string_view what, const fs::path& path, int err) {
  return Error(std::string(what) + " " + path.string() + ": " + std::error_code(err, std::generic_category()).message());
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// rename(2), or with replaceExisting false one that fails when `to` exists.
Result<void> moveUpdateFile(const fs::path& from, const fs::path& to, bool replaceExisting) {
  if (injectedFault(FaultKind::File)) return fail(systemError("rename", from, EIO));
  if (replaceExisting) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(systemError("rename", from, errno));
    return {};
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(systemError("rename", from, errno));
  // A file system without RENAME_NOREPLACE: link(2) refuses an existing name just as well.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(systemError("link", from, errno));
  ::unlink(from.c_str());
  return {};
}

}  // namespace

Result<bool> DesktopUpdater::executableIsOriginal() const {
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0) return fail(systemError("stat", path_, errno));
  return sameFile(now, original_);
}

Result<void> DesktopUpdater::replace(const fs::path& staged) {
  struct stat current {};
  if (::stat(path_.c_str(), &current) != 0) return fail(systemError("stat", path_, errno));
  // The new executable keeps the old one's permissions.
  if (injectedFault(FaultKind::File)) return fail(systemError("chmod", staged, EIO));
  if (::chmod(staged.c_str(), current.st_mode & 07777) != 0) return fail(systemError("chmod", staged, errno));

  const fs::path folder = path_.parent_path();
  fs::path backup;
  for (int attempt = 0; attempt < 8 && backup.empty(); ++attempt) {
    fs::path name = folder / randomUpdateName(path_.filename().string() + ".update-old-");
    if (injectedFault(FaultKind::File)) return fail(systemError("create", name, EIO));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      backup = std::move(name);
    } else if (errno != EEXIST) {
      return fail(systemError("create", name, errno));
    }
  }
  if (backup.empty()) return fail("no free name for the update backup in " + folder.string());

  // The old file gets its backup name as a second link first, so the executable's name always
  // holds a runnable program: the one rename below swaps old for new in a single step, and a
  // process killed anywhere in between leaves the old program (and at worst a stray link under
  // a backup name, which the next clean-up removes).
  const fs::path link = folder / randomUpdateName(path_.filename().string() + ".update-old-");
  // An injected fault here stands for a file system without hard links.
  if (!injectedFault(FaultKind::File) && ::link(path_.c_str(), link.c_str()) == 0) {
    if (auto named = moveUpdateFile(link, backup, true); !named) {
      ::unlink(link.c_str());
      ::unlink(backup.c_str());
      return named;
    }
    if (auto placed = moveUpdateFile(staged, path_, true); !placed) {
      // The executable was never touched; the backup is only a second name for it.
      ::unlink(backup.c_str());
      return placed;
    }
    return syncUpdateFolder(folder);
  }

  // A file system without hard links: move the executable aside, then put the new one in its place.
  if (auto moved = moveUpdateFile(path_, backup, true); !moved) {
    ::unlink(backup.c_str());
    return moved;
  }
  if (auto placed = moveUpdateFile(staged, path_, false); !placed) {
    auto restored = moveUpdateFile(backup, path_, false);
    if (restored) return placed;
    return fail(Error(placed.error().text() + "\nrestore " + backup.string() + ": " + restored.error().text(),
                      placed.error()));
  }
  return syncUpdateFolder(folder);
}

Result<bool> DesktopUpdater::installReady(const Context& ctx, bool restartRequested) {
  if (packaged_) {
    if (restartRequested) return fail(errPackageManaged);
    return false;
  }
  auto held = lock(ctx, kStateLockSuffix);
  if (!held) return fail(held.error());
  auto state = readReleaseState(statePath());
  if (!state) return fail(state.error());
  if (!newerUpdate(state->Ready.Version, options_.version)) {
    if (restartRequested) return fail(errNoDownloadedUpdate);
    return false;
  }
  if (state->Installed == state->Ready && !restartRequested) return false;
  if (auto verified = state->Ready.verify(key_, options_.platform); !verified) return fail(verified.error());

  bool replaced = false;
  // Another process may have installed it already.
  if (!state->Ready.matches(path_)) {
    auto original = executableIsOriginal();
    if (!original) return fail(original.error());
    if (!*original &&
        (!state->Installed.verify(key_, options_.platform) || !state->Installed.matches(path_))) {
      return fail(errExecutableChanged);
    }
    const fs::path staged = stagedPath(state->Ready);
    if (!state->Ready.matches(staged)) return fail(errStagedMismatch);
    if (auto done = replace(staged); !done) return fail(done.error());
    replaced = true;
  }
  state->Installed = state->Ready;
  if (restartRequested) state->Restart = state->Ready.Version;
  if (auto written = writeReleaseState(statePath(), *state); !written) return fail(written.error());
  return replaced;
}

Result<void> DesktopUpdater::verifyRestart(const Context& ctx) {
  auto held = lock(ctx, kStateLockSuffix);
  if (!held) return fail(held.error());
  auto state = readReleaseState(statePath());
  if (!state) return fail(state.error());
  if (!newerUpdate(state->Restart, options_.version)) return fail(errNoRestartRequested);
  const auto wanted = versionNumber(state->Restart);
  for (const ReleaseManifest* candidate : {&state->Installed, &state->Ready}) {
    auto number = versionNumber(candidate->Version);
    if (!number || *number < *wanted) continue;
    if (candidate->verify(key_, options_.platform) && candidate->matches(path_)) return {};
  }
  return fail(errInstalledMismatch);
}

Result<void> DesktopUpdater::prepareRestart(const Context& ctx, const std::string& accountId, bool secondary) {
  std::lock_guard guard(mu_);
  if (!restart_.empty()) return {};
  if (auto verified = verifyRestart(ctx); !verified) return verified;
  std::vector<std::string> args = options_.hostArguments;
  args.insert(args.end(), {"--restart-update-window", secondary ? "secondary" : "primary", accountId});
  if (options_.startedHidden) args.emplace_back("--autostart-in-tray");
  restart_ = std::move(args);
  return {};
}

Result<void> DesktopUpdater::restartForUpdate(const Context& ctx) {
  if (auto installed = installReady(ctx, true); !installed) {
    logf("Install Mervik update: %s", installed.error().text().c_str());
    return fail(kUpdateReplaceFailed);
  }
  return {};
}

Result<void> DesktopUpdater::applyUpdate(const Context& ctx, const std::string& accountId, bool secondary) {
  if (auto prepared = prepareRestart(ctx, accountId, secondary); !prepared) {
    logf("Restart Mervik after update: %s", prepared.error().text().c_str());
    return fail(kUpdateRestartFailed);
  }
  return {};
}

Result<void> DesktopUpdater::finish() {
  std::lock_guard guard(mu_);
  const Context ctx = Context::background().withTimeout(kFinishLimit);
  std::vector<std::string> args = restart_;
  if (args.empty()) {
    auto installed = installReady(ctx, false);
    if (!installed) return fail(installed.error());
    if (!*installed) return {};
    args = {"--cleanup-update-backup"};
  }
  // Held while the child starts: its first backup removal waits until this process lets go.
  auto held = lock(ctx, kStateLockSuffix);
  if (!held) return fail(held.error());
  return options_.start(path_, args);
}

}  // namespace mervik
