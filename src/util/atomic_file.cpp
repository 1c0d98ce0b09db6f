/*
 * Replaces files through a temporary in the target's own folder, and reads files up to a byte
 * limit. writeFileAtomic creates the temporary, writes, syncs and closes it, renames it over the
 * target and then syncs the folder. The order matters: the data must be on disk before the
 * target's name leads to it, and the folder sync makes the new name last through a crash. The
 * write steps can be made to fail through injectedFault, which takes the same error paths as a
 * real failure.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "util/fault_points.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

const Error errFileNotFound("file not found");

namespace {

namespace fs = std::filesystem;

// Takes the error number as an argument, so building the text cannot disturb it.
Error systemError(std::string_view what, const fs::path& path, int err) {
  return Error(std::string(what) + " " + path.string() + ": " + std::error_code(err, std::generic_category()).message());
}

Result<void> writeAll(int fd, ByteView data, const fs::path& path) {
  if (injectedFault(FaultKind::File)) return fail(systemError("write", path, EIO));
  // write may take only part of the data: if it accepts 4 of 10 bytes, the view moves on to the
  // last 6. Empty data writes nothing.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> syncFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open", folder, errno));
  if (injectedFault(FaultKind::File)) return fail(systemError("fsync", folder, EIO));
  // Some file systems cannot sync a folder (EINVAL); the rename is as durable as they allow.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(systemError("fsync", folder, errno));
  return {};
}

// Writes, flushes and closes the temporary; the caller removes it on failure.
Result<void> fillTemporary(UniqueFd& fd, ByteView data, const fs::path& temp) {
  if (auto written = writeAll(fd.get(), data, temp); !written) return written;
  if (injectedFault(FaultKind::File)) return fail(systemError("fsync", temp, EIO));
  if (::fsync(fd.get()) != 0) return fail(systemError("fsync", temp, errno));
  // Checked because some file systems report a failed write only at close.
  if (fd.close() != 0) return fail(systemError("close", temp, errno));
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const fs::path& target, ByteView data, fs::perms mode) {
  fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail("write " + target.string() + ": not a file name");
  fs::path folder = target.parent_path();
  // A bare file name has no parent path; "." lets the folder be opened for the sync.
  if (folder.empty()) folder = ".";

  auto bits = static_cast<mode_t>(mode & fs::perms::mask);
  fs::path temp;
  int raw = -1;
  // A random suffix keeps concurrent writers of the same target apart; O_EXCL makes a clash an
  // error instead of a shared file, so a few attempts suffice.
  if (injectedFault(FaultKind::File)) return fail(systemError("create", folder, EIO));
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    temp = folder / ("." + name.string() + ".tmp" + hexEncode(randomBytes(6)));
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
    // Only a name clash is worth another attempt with a new suffix; other errors would repeat.
    if (raw < 0 && errno != EEXIST) return fail(systemError("create", temp, errno));
  }
  if (raw < 0) return fail(systemError("create", temp, EEXIST));
  UniqueFd fd(raw);

  auto filled = fillTemporary(fd, data, temp);
  if (filled && injectedFault(FaultKind::File)) filled = fail(systemError("rename", temp, EIO));
  // Runs only when the temporary is complete. It replaces the target in one step because both
  // names are in the same folder.
  if (filled && ::rename(temp.c_str(), target.c_str()) != 0) filled = fail(systemError("rename", temp, errno));
  if (!filled) {
    ::unlink(temp.c_str());
    return filled;
  }
  return syncFolder(folder);
}

Result<Bytes> readFileLimited(const fs::path& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return fail(Error::wrap("read " + path.string(), errFileNotFound));
    return fail(systemError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(systemError("stat", path, errno));
  // Opening a directory read-only succeeds, so it is refused here.
  if (S_ISDIR(st.st_mode)) return fail(systemError("read", path, EISDIR));

  Bytes out;
  // The size is only a hint (files under /proc report 0), so the loop below enforces the limit.
  if (st.st_size > 0) out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), maxBytes) + 1);
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path, errno));
    }
    if (n == 0) break;
    // out never exceeds maxBytes, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, 2 more fit and 3 fail.
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
      return fail("read " + path.string() + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace mervik
