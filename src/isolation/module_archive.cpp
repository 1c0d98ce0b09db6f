/*
 * Lists and unpacks zip archives whose entries must all be plain files with bare names. Both
 * archiveEntries, for bytes in memory, and unpack, for an open file, go through checkedEntries, so
 * they accept the same archives. Extraction begins only after the whole list has passed, and a bad
 * last entry therefore leaves nothing on disk. The folder for the files is the caller's to
 * provide, and makePrivateFolder can create one.
 */
#include "isolation/module_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "util/random.hpp"
#include "util/unique_fd.hpp"

namespace mervik::isolation {

const Error errInvalidArchive("invalid model archive");

namespace {

struct ZipCloser {
  // Discarding closes the archive without writing any changes back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Error zipError(std::string_view what, zip_error_t* error) {
  return Error(std::string(what) + ": " + zip_error_strerror(error));
}

// Checks every entry of `z` and returns the names in archive order.
Result<std::vector<std::string>> checkedEntries(zip_t* z) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return fail(errInvalidArchive);
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name) {
      return fail(errInvalidArchive);
    }
    const std::string_view name(st.name);
    // A repeated name is refused, since both entries would unpack to the same path.
    if (!bareEntryName(name) || !seen.insert(std::string(name)).second) return fail(errInvalidArchive);
    // Only regular files: a link or device entry written as a file would not be what it claims.
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) != 0) return fail(errInvalidArchive);
    // Unix archivers keep the file mode in the upper 16 bits. A symbolic link has type 0120000
    // there and is refused, a regular file has 0100000, and 0 means that no type was recorded.
    if (system == ZIP_OPSYS_UNIX) {
      const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG) return fail(errInvalidArchive);
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return fail(errInvalidArchive);
    names.emplace_back(name);
  }
  return names;
}

Result<void> writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("writing the module: ") + std::strerror(errno));
    // A write may take only part of the data, so the loop continues with the rest.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> unpackEntry(zip_t* z, zip_uint64_t index, const std::filesystem::path& target) {
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    // Names that differ in the archive can still collide on a file system that ignores case; this
    // is reported as a bad archive.
    if (errno == EEXIST) return fail(errInvalidArchive);
    return fail("unpacking the module: " + target.string() + ": " + std::strerror(errno));
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, index, 0));
  if (!in) return fail(zipError("unpacking the module", zip_get_error(z)));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(zipError("unpacking the module", zip_file_get_error(in.get())));
    if (n == 0) break;
    if (auto r = writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n)); !r) return r;
  }
  // Closed by hand because close can report a write error that a destructor would lose; release
  // prevents a second close.
  if (::close(out.release()) != 0) return fail(std::string("writing the module: ") + std::strerror(errno));
  return {};
}

}  // namespace

bool bareEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would count
    // as control characters, refusing names in UTF-8.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

Result<std::vector<std::string>> archiveEntries(ByteView archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes with the caller, so `archive` must stay valid while `z` is open; the
  // returned names are copies.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return fail(errInvalidArchive);
  }
  ZipHandle z(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!z) {
    // The archive takes over the source only when opening succeeds, so after a failure it is freed
    // here.
    zip_source_free(source);
    return fail(errInvalidArchive);
  }
  return checkedEntries(z.get());
}

Result<void> unpack(int fd, const std::filesystem::path& folder) {
  // Libzip takes over the descriptor it is given, so it gets a duplicate and the caller's stays
  // open. Both share one file offset, which the rewind below moves for the caller too.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return fail(std::string("reading the module: ") + std::strerror(errno));
  if (::lseek(own.get(), 0, SEEK_SET) != 0) return fail(std::string("reading the module: ") + std::strerror(errno));
  int code = 0;
  ZipHandle z(zip_fdopen(own.get(), ZIP_RDONLY, &code));
  if (!z) return fail(errInvalidArchive);
  (void)own.release();  // zip_fdopen owns it now
  auto names = checkedEntries(z.get());
  if (!names) return fail(names.error());
  for (std::size_t i = 0; i < names->size(); ++i) {
    // The names come one per entry in archive order, so position `i` is also the entry's index. A
    // failure stops here and leaves the files already written in place.
    if (auto r = unpackEntry(z.get(), i, folder / (*names)[i]); !r) return r;
  }
  return {};
}

Result<std::filesystem::path> makePrivateFolder(const std::filesystem::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 8> random;
    randomFill(random);
    std::string name(prefix);
    // Each byte adds a number from 0 to 99 without padding: 7 adds "7" and 142 adds "42".
    for (auto b : random) name += std::to_string(b % 100);
    auto path = parent / name;
    // Creating the folder is itself the test for a free name, so nothing can take it between a
    // check and its use. Only a taken name is tried again.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return fail("creating " + path.string() + ": " + std::strerror(errno));
  }
  return fail("creating a folder in " + parent.string() + ": every name was taken");
}

}  // namespace mervik::isolation
