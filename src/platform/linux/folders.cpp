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

std::filesystem::path normalised(const std::filesystem::path& path) {
  return withoutTrailingSlash(path.lexically_normal());
}

// An XDG value counts only when set, non-empty and absolute; it is taken as given.
std::optional<std::filesystem::path> absoluteValue(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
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
  if (home) home = normalised(*home);
  if (!home) home = passwordHome();
  if (!home) return fail("cannot determine the home folder (HOME is unset and there is no password entry)");
  folders->homeDir = *home;

  folders->configDir = normalised(*xdgFolder(env, "XDG_CONFIG_HOME", home, ".config"));
  folders->cacheDir = normalised(*xdgFolder(env, "XDG_CACHE_HOME", home, ".cache"));
  folders->dataDir = normalised(*xdgFolder(env, "XDG_DATA_HOME", home, std::filesystem::path(".local") / "share"));
  if (auto runtime = absoluteValue(env, "XDG_RUNTIME_DIR"); runtime && usableRuntimeDir(normalised(*runtime))) {
    folders->runtimeDir = normalised(*runtime);
  }

  auto exe = platform_linux::selfExecutable();
  if (!exe) return fail(exe.error());
  folders->exePath = *exe;
  return std::unique_ptr<Folders>(std::move(folders));
}

std::optional<std::filesystem::path> xdgFolder(const EnvLookup& env, const std::string& variable,
                                               const std::optional<std::filesystem::path>& home,
                                               const std::filesystem::path& underHome) {
  if (auto value = absoluteValue(env, variable)) return value;
  if (home) return *home / underHome;
  return std::nullopt;
}

std::optional<std::filesystem::path> userConfigFolder(const EnvLookup& env) {
  return xdgFolder(env, "XDG_CONFIG_HOME", absoluteValue(env, "HOME"), ".config");
}

std::optional<std::filesystem::path> userCacheFolder(const EnvLookup& env) {
  return xdgFolder(env, "XDG_CACHE_HOME", absoluteValue(env, "HOME"), ".cache");
}

}  // namespace mervik
