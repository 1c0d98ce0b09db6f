/*
 * Maps each name to a file path by hashing it, then reads, atomically replaces or unlinks that
 * file. The object holds only the folder path and caches nothing, so each call works on the disk
 * itself. Only a write of a non-empty value prepares the folder; read and remove leave a missing
 * folder missing.
 */
#include "platform/linux/user_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/posix_util.hpp"
#include "util/atomic_file.hpp"

namespace mervik {

namespace {

using platform_linux::errnoError;

// Values are small (protected session records); anything larger is not ours.
constexpr std::size_t kMaxValueSize = 16 * 1024 * 1024;

class LinuxUserStore final : public UserStore {
 public:
  explicit LinuxUserStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::optional<Bytes>> read(const std::string& name) override {
    auto path = pathFor(name);
    if (!path) return fail(path.error());
    // A missing file arrives as a successful result holding nullopt and is passed on as it is, so
    // callers can tell absent from failed.
    auto data = platform_linux::readSmallFile(*path, kMaxValueSize);
    if (!data) return fail(Error::wrap("read stored value", data.error()));
    return data;
  }

  Result<void> write(const std::string& name, ByteView value) override {
    // Handled before prepareFolder, so clearing a value never creates the folder.
    if (value.empty()) return remove(name);
    auto path = pathFor(name);
    if (!path) return fail(path.error());
    if (auto ready = prepareFolder(); !ready) return ready;
    if (auto written = writeFileAtomic(*path, value); !written) {
      return fail(Error::wrap("write stored value", written.error()));
    }
    return {};
  }

  Result<void> remove(const std::string& name) override {
    auto path = pathFor(name);
    if (!path) return fail(path.error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return fail(errnoError("remove stored value", *path, errno));
    }
    return {};
  }

 private:
  Result<std::filesystem::path> pathFor(const std::string& name) const {
    if (name.empty()) return fail("a stored value needs a name");
    // A name may contain slashes or be longer than a file name allows; its hash is 64 hex digits,
    // so the file stays directly inside folder_.
    std::string file = platform_linux::sha256Hex(asBytes(name));
    // An empty hash would otherwise make the path name the folder itself.
    if (file.size() != 64) return fail("cannot hash the stored value's name");
    return folder_ / file;
  }

  // The folder is private: made 0700, and tightened to 0700 when an older run left it open.
  Result<void> prepareFolder() const {
    if (auto made = platform_linux::makePrivateDirs(folder_); !made) {
      return fail(Error::wrap("create the user store folder", made.error()));
    }
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0) return fail(errnoError("stat", folder_, errno));
    // The mask also covers the setuid, setgid and sticky bits: 0755 and 02700 both lead to a
    // chmod, 0700 does not.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0) {
      return fail(errnoError("chmod", folder_, errno));
    }
    return {};
  }

  std::filesystem::path folder_;
};

}  // namespace

std::filesystem::path userStoreFolder(const Folders& folders) { return folders.config() / "Mervik" / "sessions"; }

std::unique_ptr<UserStore> linuxUserStore(std::filesystem::path folder) {
  return std::make_unique<LinuxUserStore>(std::move(folder));
}

std::unique_ptr<UserStore> linuxUserStore(const Folders& folders) { return linuxUserStore(userStoreFolder(folders)); }

}  // namespace mervik
