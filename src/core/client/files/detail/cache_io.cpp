/*
 * Wraps the POSIX calls for reading, writing and creating files and directories. Interrupted reads
 * and writes are repeated, and failed system calls come back as errors naming the operation and
 * the path, built by systemError() from the errno of the call.
 */
#include "core/client/files/detail/cache_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/client/files/attachment_cache.hpp"
#include "util/atomic_file.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik::detail {

namespace fs = std::filesystem;

Error systemError(std::string_view what, const fs::path& path, int code) {
  std::string text = std::string(what) + " " + path.string() + ": " + std::strerror(code);
  if (code == ENOENT) return Error(std::move(text), errFileNotFound);
  return Error(std::move(text));
}

Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer, const fs::path& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(systemError("read", path, errno));
  }
}

Result<void> writeAll(int fd, ByteView data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    // write() may take less than it was given: if 10 of 16 bytes went out, the next round writes
    // the remaining 6.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> makeDirectory(const fs::path& directory) {
  if (directory.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(directory, ec)) return {};
  // Only the last directory gets mode 0700; parents get the default permissions. An error here is
  // not checked, because the mkdir below then fails and reports it.
  if (directory.has_parent_path()) fs::create_directories(directory.parent_path(), ec);
  // EEXIST is let through because someone else may have created the directory since the check
  // above; the next check still rejects a plain file of that name.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError("mkdir", directory, errno));
  if (!fs::is_directory(directory, ec)) return fail("not a directory: " + directory.string());
  return {};
}

Result<std::pair<UniqueFd, fs::path>> createTemporary(const fs::path& directory) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path path = directory / (std::string(kTransferPrefix) + hexEncode(randomBytes(12)));
    // O_EXCL refuses a name that already exists, so two writers cannot end up sharing a file.
    // EEXIST therefore only means a name clash, and the loop draws another name.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair<UniqueFd, fs::path>(UniqueFd(fd), std::move(path));
    if (errno != EEXIST) return fail(systemError("create", path, errno));
  }
  return fail("no free temporary name in " + directory.string());
}

}  // namespace mervik::detail
