/*
 * Finds a newer signed release and stages it beside the running executable, or only makes it known
 * when that file counts as packaged. newUpdater validates the options and resolves the executable;
 * its real path then names the state file, the staged files and both locks, so processes started
 * through different links still meet at the same names. checkForUpdate wraps check for the page
 * and admits one run at a time in this process, while check holds the download lock against other
 * processes and takes the state lock only to record the result.
 */
#include "app/update/desktop_updater.hpp"

#include <unistd.h>

#include "app/update/update_download.hpp"
#include "app/update/update_version.hpp"
#include "util/base64.hpp"
#include "util/crypto/ed25519.hpp"
#include "util/log.hpp"

namespace mervik {

namespace fs = std::filesystem;

namespace {

// Apart from kStateLockSuffix, so that a long download does not hold up work that needs only the
// state lock.
constexpr const char* kDownloadLockSuffix = ".update-download-lock";

}  // namespace

Result<std::shared_ptr<DesktopUpdater>> DesktopUpdater::newUpdater(UpdaterOptions options) {
  auto key = base64Decode(options.publicKeyBase64);
  if (!key || key->size() != kEd25519PublicKeySize) return fail("invalid update-signing key");
  if (auto parsed = versionNumber(options.version); !parsed) return fail(parsed.error());
  if (!options.locks) return fail("no named locks for updates");
  if (!options.origin) return fail("no website origin for updates");
  std::error_code ec;
  fs::path path = fs::canonical(options.executable, ec);
  if (ec) return fail("resolving the executable " + options.executable.string() + ": " + ec.message());
  // Taken at start, to tell later whether path_ still holds the file this process was started
  // from.
  struct stat original {};
  if (::stat(path.c_str(), &original) != 0) {
    return fail("examining the executable " + path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  }
  if (!options.start) options.start = startDetached;
  bool packaged = false;
  for (const fs::path& folder : options.packageInfoFolders) {
    auto owned = ownedByPackage(path, folder);
    // When it cannot be told, the file is left to whoever may own it.
    if (!owned) logf("Mervik updates only report new releases: %s", owned.error().text().c_str());
    // One folder that lists the file or cannot be read is enough; a later folder that does not
    // list it cannot turn the flag back.
    packaged = packaged || !owned || *owned;
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<DesktopUpdater>(
      new DesktopUpdater(std::move(options), std::move(path), original, std::move(*key), packaged));
}

// http_ is built from the member options_, since the parameter has been moved from by then; this
// relies on options_ being declared before http_.
DesktopUpdater::DesktopUpdater(UpdaterOptions options, fs::path path, struct stat original, Bytes key, bool packaged)
    : options_(std::move(options)),
      path_(std::move(path)),
      original_(original),
      key_(std::move(key)),
      packaged_(packaged),
      http_(std::make_unique<HttpClient>(options_.http)) {}

fs::path DesktopUpdater::statePath() const { return fs::path(path_.string() + ".update-state"); }

fs::path DesktopUpdater::stagedPath(const ReleaseManifest& manifest) const {
  return fs::path(path_.string() + ".update-" + manifest.Version + "-" + manifest.SHA256);
}

Result<HeldLock> DesktopUpdater::lock(const Context& ctx, const char* suffix) const {
  return options_.locks->lock(ctx, path_.string() + suffix);
}

Result<void> DesktopUpdater::check(const Context& ctx, const std::function<void(const std::string&)>& available) {
  auto download = lock(ctx, kDownloadLockSuffix);
  if (!download) return fail(download.error());
  // A packaged executable has no state beside it that matters: nothing is ever staged there.
  Result<ReleaseState> state = packaged_ ? Result<ReleaseState>(ReleaseState{}) : readReleaseState(statePath());
  // A missing state file reads as an empty state, but a damaged one ends the check here.
  if (!state) return fail(state.error());

  auto origin = options_.origin();
  if (!origin) return fail(origin.error());
  auto found = fetchUpdateManifest(ctx, *http_, *origin, options_.version, key_, options_.platform);
  if (!found) return fail(found.error());
  if (!*found) return {};
  const ReleaseManifest manifest = std::move(**found);

  if (packaged_) {
    // The package manager replaces this file: the release is only made known.
    {
      std::lock_guard guard(packagedMu_);
      // Kept in memory only, and not lowered by a later manifest with an older version.
      if (newerUpdate(manifest.Version, packagedRelease_)) packagedRelease_ = manifest.Version;
    }
    if (available) available(manifest.Version);
    return {};
  }
  if (newerUpdate(state->Ready.Version, manifest.Version)) return {};
  // A recorded release must still be on disk, either staged or already installed over path_. If
  // the staged file was deleted or altered, the check goes on and downloads it again.
  if (state->Ready == manifest &&
      (manifest.matches(stagedPath(manifest)) || (state->Installed == manifest && manifest.matches(path_)))) {
    return {};
  }
  if (available) available(manifest.Version);

  const fs::path staged = stagedPath(manifest);
  // A complete file under this name, left by a run that ended before recording it, is used without
  // another download.
  if (!manifest.matches(staged)) {
    auto bytes = downloadUpdate(ctx, *http_, *origin + options_.downloadPath, manifest);
    if (!bytes) return fail(bytes.error());
    if (auto written = writeUpdateFile(staged, *bytes, 0755); !written) return fail(written.error());
  }

  // Taken after the download so that installs need not wait for it. The state is read again under
  // this lock because Installed or Restart may have changed since the first read, and writing back
  // the earlier copy would lose that.
  auto stateLock = lock(ctx, kStateLockSuffix);
  if (!stateLock) return fail(stateLock.error());
  auto current = readReleaseState(statePath());
  if (!current) return fail(current.error());
  const ReleaseManifest old = current->Ready;
  current->Ready = manifest;
  // Recorded before the old file goes, so whichever release the state names if this fails, its
  // file has not been deleted here.
  if (auto written = writeReleaseState(statePath(), *current); !written) return fail(written.error());
  // Only a name made from a manifest that verifies is deleted: a damaged state file cannot
  // point the deletion anywhere else.
  if (!old.Version.empty() && old != manifest && old.verify(key_, options_.platform)) {
    std::error_code ec;
    fs::remove(stagedPath(old), ec);
  }
  return {};
}

Result<std::string> DesktopUpdater::checkForUpdate(const Context& ctx) {
  std::function<void(const std::string&)> available;
  {
    std::lock_guard guard(mu_);
    if (checking_ || !restart_.empty()) return fail(kUpdateCheckRunning);
    checking_ = true;
    available = availableHook_;
  }
  // mu_ is not held during the check: a download may take long, and the copied hook may call
  // methods that lock mu_.
  auto checked = check(ctx, available);
  std::lock_guard guard(mu_);
  checking_ = false;
  if (!checked) logf("Check Mervik update: %s", checked.error().text().c_str());
  const DesktopUpdateState state = sharedState();
  // A release staged earlier is answered even when this check failed; the failure is then only in
  // the log.
  if (!state.ready.empty()) return state.ready;
  if (!checked) return fail(kUpdateDownloadFailed);
  return std::string();
}

void DesktopUpdater::onAvailable(std::function<void(const std::string&)> hook) {
  std::lock_guard guard(mu_);
  availableHook_ = std::move(hook);
}

// Reads the state file without the state lock: writes replace it by rename, so a reader gets the
// old or the new content whole. A state that cannot be read counts as no update.
DesktopUpdateState DesktopUpdater::sharedState() const {
  if (packaged_) {
    std::lock_guard guard(packagedMu_);
    return DesktopUpdateState{"", "", packagedRelease_};
  }
  auto state = readReleaseState(statePath());
  if (!state) return {};
  DesktopUpdateState out;
  // With 1.4.0 running, a Ready of 1.5.0 is answered; once 1.5.0 itself runs, the same entry gives
  // an empty string.
  if (newerUpdate(state->Ready.Version, options_.version)) out.ready = state->Ready.Version;
  if (newerUpdate(state->Restart, options_.version)) out.restart = state->Restart;
  return out;
}

std::vector<std::string> DesktopUpdater::restartArguments() const {
  std::lock_guard guard(mu_);
  return restart_;
}

}  // namespace mervik
