#include "platform/linux/posix_util.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "util/hex.hpp"

namespace mervik::platform_linux {

// `err` is a copy taken at the call, since building the text may change errno. The result reads
// like "mkdir /a/b: Permission denied".
Error errnoError(std::string_view what, const std::filesystem::path& path, int err) {
  std::string text(what);
  text += ' ';
  text += path.string();
  text += ": ";
  text += std::error_code(err, std::generic_category()).message();
  return Error(std::move(text));
}

Error errnoError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::error_code(err, std::generic_category()).message();
  return Error(std::move(text));
}

std::string sha256Hex(ByteView data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest with SHA-256 only fails on allocation failure inside OpenSSL; an empty result
  // would then be caught by callers that expect 64 characters.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return hexEncode(ByteView(digest, length));
}

// Recurses upwards to the first folder that exists, then creates on the way back: with only /a
// present, /a/b/c makes b and then c. Folders already there keep their mode.
Result<void> makePrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return fail("empty folder path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail("not a folder: " + dir.string());
    return {};
  }
  if (errno != ENOENT) return fail(errnoError("stat", dir, errno));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto made = makePrivateDirs(dir.parent_path()); !made) return made;
  }
  // Another process may have made the folder since the stat, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("mkdir", dir, errno));
  return {};
}

Result<void> writeAll(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", errno));
    }
    // A write may take only part: of 10 bytes 4 may go now, and the next turn sends the other 6.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::optional<Bytes>> readSmallFile(const std::filesystem::path& path, std::size_t maxSize) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<Bytes>();
    return fail(errnoError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: " + path.string());
  // Refuses early by the reported size; the loop counts again because the file may grow while it
  // is read. With a `maxSize` of 100, 100 bytes pass and 101 fail.
  if (static_cast<std::uint64_t>(st.st_size) > maxSize) return fail("file too large: " + path.string());
  Bytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > maxSize) return fail("file too large: " + path.string());
    out.insert(out.end(), buffer, buffer + n);
  }
  return std::optional<Bytes>(std::move(out));
}

// Flushes the folder's own entries, such as a file just created or renamed in it. This is best
// effort: failures are not reported.
void syncDir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

Result<std::filesystem::path> selfExecutable() {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || exe.empty()) return fail("cannot read the executable path /proc/self/exe: " + ec.message());
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file has been unlinked, so "/opt/m (deleted)" becomes
  // "/opt/m".
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return std::filesystem::path(exe);
}

}  // namespace mervik::platform_linux
