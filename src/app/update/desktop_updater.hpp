#pragma once
// The self-updater of one process: checks for a newer signed release, stages it beside the
// executable, installs it over the executable, restarts into it and removes the old file.
// Every process that runs from the same executable shares the state file and two named locks:
// the download lock (one check at a time) and the state lock (every read-modify-write of the
// state file, installs and backup removals).

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/update/package_owner.hpp"
#include "app/update/release_manifest.hpp"
#include "app/update/release_state.hpp"
#include "net/http_client.hpp"
#include "platform/named_locks.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

// The state lock's name is the executable's path with this suffix.
inline constexpr const char* kStateLockSuffix = ".update-lock";

// Texts for the page.
inline constexpr const char* kUpdateCheckRunning = "Проверка обновлений уже выполняется";
inline constexpr const char* kUpdateDownloadFailed = "Не удалось загрузить обновление. Повторите проверку позже";
inline constexpr const char* kUpdateUnavailable = "Обновление недоступно";
inline constexpr const char* kUpdateReplaceFailed = "Не удалось заменить файл Mervik. Проверьте доступ к папке приложения";
inline constexpr const char* kUpdateRestartFailed = "Не удалось подготовить перезапуск Mervik";

extern const Error errNoDownloadedUpdate;       // "no downloaded update"
extern const Error errExecutableChanged;        // "the installed executable has already changed"
extern const Error errStagedMismatch;           // "staged binary does not match the signed manifest"
extern const Error errNoRestartRequested;       // "no restart requested for this version"
extern const Error errInstalledMismatch;        // "installed binary does not match the signed update"
extern const Error errPackageManaged;           // "the executable is updated by the package manager"

// What `UpdateState` answers and "mervik-update-state" carries.
struct DesktopUpdateState {
  std::string ready;
  std::string restart;
  // A newer release that exists while the package manager owns the executable (never staged);
  // "packaged" in the page's state, sent only when set.
  std::string packaged;
  bool operator==(const DesktopUpdateState&) const = default;
};

// Starts `program` with `args`, detached: not waited for, its standard streams this process's.
using DetachedStart = std::function<Result<void>(const std::filesystem::path& program, const std::vector<std::string>& args)>;

struct UpdaterOptions {
  // The running executable; links are resolved here.
  std::filesystem::path executable;
  std::string version;          // this build's release version
  std::string publicKeyBase64;  // the update-signing key, standard Base64 of 32 bytes
  std::string platform;         // the payload's platform line
  std::string downloadPath;     // the executable's path on the website
  // The website origin at each check (the connection settings may change meanwhile).
  std::function<Result<std::string>()> origin;
  std::shared_ptr<NamedLocks> locks;
  HttpClientOptions http;
  // Arguments that choose the shell host ("--serve-only", "--browser"), kept on a restart.
  std::vector<std::string> hostArguments;
  // This process was started hidden in the notification area.
  bool startedHidden = false;
  DetachedStart start;  // empty: startDetached
  // Folders of the package manager's lists of installed files: an executable listed in any of
  // them is only ever reported as outdated, never downloaded over.
  std::vector<std::filesystem::path> packageInfoFolders{kDpkgInfoFolder};
};

class DesktopUpdater {
 public:
  // Absent (an error) when the key, the version or the executable is unusable: updates are then
  // off for the process.
  [[nodiscard]] static Result<std::shared_ptr<DesktopUpdater>> newUpdater(UpdaterOptions options);

  const std::string& version() const { return options_.version; }
  const std::filesystem::path& path() const { return path_; }
  // The package manager owns the executable: checks only report a newer release.
  bool packaged() const { return packaged_; }

  // --- Release check (bound methods answer the page's texts) ---
  // One check; the staged version newer than this one, or "".
  [[nodiscard]] Result<std::string> checkForUpdate(const Context& ctx);
  DesktopUpdateState sharedState() const;
  // Called with the version during a check, before its download starts.
  void onAvailable(std::function<void(const std::string&)> hook);
  // The check itself, with its English errors; emits `available` before a download.
  [[nodiscard]] Result<void> check(const Context& ctx, const std::function<void(const std::string&)>& available);

  // --- Install and restart ---
  [[nodiscard]] Result<void> restartForUpdate(const Context& ctx);
  [[nodiscard]] Result<void> applyUpdate(const Context& ctx, const std::string& accountId, bool secondary);
  // Installs the staged release (restart requested or not); true when the executable was replaced.
  [[nodiscard]] Result<bool> installReady(const Context& ctx, bool restartRequested);
  [[nodiscard]] Result<void> verifyRestart(const Context& ctx);
  [[nodiscard]] Result<void> prepareRestart(const Context& ctx, const std::string& accountId, bool secondary);
  // After the shell returned: starts the restarted program, or installs silently and starts the
  // clean-up process.
  [[nodiscard]] Result<void> finish();
  // Removes backups of earlier updates, retrying those still in use for up to 60 s.
  [[nodiscard]] Result<void> cleanupBackup(const Context& ctx = Context::background());
  [[nodiscard]] Result<void> removeBackup(const std::filesystem::path& backup);
  // The arguments prepareRestart chose; empty until then.
  std::vector<std::string> restartArguments() const;

  // File names beside the executable.
  std::filesystem::path statePath() const;
  std::filesystem::path stagedPath(const ReleaseManifest& manifest) const;

 private:
  DesktopUpdater(UpdaterOptions options, std::filesystem::path path, struct stat original, Bytes key, bool packaged);

  [[nodiscard]] Result<HeldLock> lock(const Context& ctx, const char* suffix) const;
  [[nodiscard]] Result<void> replace(const std::filesystem::path& staged);
  // The executable at path_ is still the file this process started from.
  [[nodiscard]] Result<bool> executableIsOriginal() const;

  const UpdaterOptions options_;
  const std::filesystem::path path_;
  const struct stat original_;
  const Bytes key_;
  const bool packaged_;
  std::unique_ptr<HttpClient> http_;

  mutable std::mutex mu_;
  bool checking_ = false;
  std::vector<std::string> restart_;
  std::function<void(const std::string&)> availableHook_;
  // Apart from mu_, which checkForUpdate holds while it reads the shared state.
  mutable std::mutex packagedMu_;
  std::string packagedRelease_;
};

// fork/exec of `program` in a new session, stdin/stdout/stderr inherited, signals unblocked.
[[nodiscard]] Result<void> startDetached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace mervik
