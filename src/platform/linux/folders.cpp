/*
 * Works out the current user's base folders once, from an environment lookup and the password
 * database, and hands them out as fixed values. The home folder is settled first because the
 * config, cache and data fallbacks are built on it. Environment values share one filter and
 * clean-up, and the runtime folder must also pass a check of its owner and mode on disk.
 */
#include "platform/linux/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/linux/posix_util.hpp"

namespace mervik {

namespace {

class LinuxFolders final : public Folders {
 public:
  std::filesystem::path configDir, cacheDir, dataDir, exePath, homeDir;
  std::optional<std::filesystem::path> runtimeDir;

  std::filesystem::path config() const override { return configDir; }
  std::filesystem::path cache() const override { return cacheDir; }
  std::filesystem::path data() const override { return dataDir; }
  std::optional<std::filesystem::path> runtime() const override { return runtimeDir; }
  std::filesystem::path executable() const override { return exePath; }
  std::filesystem::path home() const override { return homeDir; }
};

// A normalised "/home/a/" keeps its final slash and so has an empty filename; its parent path is
// "/home/a". The root "/" has no relative part and is left as it is.
std::filesystem::path withoutTrailingSlash(std::filesystem::path path) {
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

// An XDG value counts only when set, non-empty and absolute.
std::optional<std::filesystem::path> absoluteValue(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return withoutTrailingSlash(std::filesystem::path(*value).lexically_normal());
}

std::optional<std::filesystem::path> passwordHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, and 16384 bytes are used then. The strings in
  // `entry` point into this buffer, so it must outlive their use.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return std::nullopt;
  return withoutTrailingSlash(std::filesystem::path(entry.pw_dir).lexically_normal());
}

bool usableRuntimeDir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  // Mode 0700 passes; 0750 leaves 050 after the mask and is refused.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Result<std::unique_ptr<Folders>> linuxFolders(EnvLookup env) {
  auto folders = std::make_unique<LinuxFolders>();

  std::optional<std::filesystem::path> home = absoluteValue(env, "HOME");
  if (!home) home = passwordHome();
  if (!home) return fail("cannot determine the home folder (HOME is unset and there is no password entry)");
  folders->homeDir = *home;

  folders->configDir = absoluteValue(env, "XDG_CONFIG_HOME").value_or(*home / ".config");
  folders->cacheDir = absoluteValue(env, "XDG_CACHE_HOME").value_or(*home / ".cache");
  folders->dataDir = absoluteValue(env, "XDG_DATA_HOME").value_or(*home / ".local" / "share");
  // An unsuitable runtime folder is not a failure: it stays unset, and callers must cope with
  // nullopt.
  if (auto runtime = absoluteValue(env, "XDG_RUNTIME_DIR"); runtime && usableRuntimeDir(*runtime)) {
    folders->runtimeDir = *runtime;
  }

  auto exe = platform_linux::selfExecutable();
  if (!exe) return fail(exe.error());
  folders->exePath = *exe;
  return std::unique_ptr<Folders>(std::move(folders));
}

}  // namespace mervik
