#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/fault_points.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik {

namespace fs = std::filesystem;

Error fileError(std::string_view what, const fs::path& path, int code) {
  std::string text = std::string(what) + " " + path.string() + ": " + std::strerror(code);
  if (code == ENOENT) return Error(std::move(text), errFileNotFound);
  return Error(std::move(text));
}

UniqueFd openFile(const fs::path& path, int flags, mode_t mode) {
  return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer, const fs::path& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(fileError("read", path, errno));
  }
}

Result<std::size_t> readAt(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset, const fs::path& path) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(fileError("read", path, errno));
  }
}

Result<void> writeAll(int fd, ByteView data, const fs::path& path) {
  if (injectedFault(FaultKind::File)) return fail(fileError("write", path, EIO));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("write", path, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> syncFile(int fd, const fs::path& path) {
  if (injectedFault(FaultKind::File)) return fail(fileError("fsync", path, EIO));
  if (::fsync(fd) != 0) return fail(fileError("fsync", path, errno));
  return {};
}

Result<void> closeFile(UniqueFd& fd, const fs::path& path) {
  if (fd.close() != 0) return fail(fileError("close", path, errno));
  return {};
}

Result<void> makeDirectory(const fs::path& directory) {
  if (directory.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(directory, ec)) return {};
  if (directory.has_parent_path()) fs::create_directories(directory.parent_path(), ec);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return fail(fileError("mkdir", directory, errno));
  if (!fs::is_directory(directory, ec)) return fail("not a directory: " + directory.string());
  return {};
}

Result<std::pair<UniqueFd, fs::path>> createTemporary(const fs::path& directory, std::string_view prefix) {
  if (injectedFault(FaultKind::File)) return fail(fileError("create", directory, EIO));
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path path = directory / (std::string(prefix) + hexEncode(randomBytes(12)));
    UniqueFd fd = openFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd.valid()) return std::pair<UniqueFd, fs::path>(std::move(fd), std::move(path));
    if (errno != EEXIST) return fail(fileError("create", path, errno));
  }
  return fail("no free temporary name in " + directory.string());
}

}  // namespace mervik
