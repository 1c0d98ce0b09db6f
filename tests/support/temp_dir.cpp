/*
 * Gives a test its own folder and moves small files in and out of it. The constructor creates the
 * folder, and path_ then stands for ownership: a move hands it over and leaves the source empty,
 * and an empty path makes remove do nothing. Both write and read pass names through resolve first,
 * which keeps them relative and free of "..".
 */
#include "support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace mervik::test {
namespace {

// remove_all cannot empty a folder its owner may not write or enter; tests make such folders to
// provoke errors, so give the owner full rights again, top down, before removing.
void grantOwnerAccess(const fs::path& dir) {
  std::error_code ec;
  // Rights are added before the listing, because a folder that cannot be read or entered cannot be
  // iterated.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // is_directory follows links, so symlinks are excluded to keep the walk from changing
    // permissions outside the tree.
    if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) grantOwnerAccess(it->path());
  }
}

}  // namespace

TempDir::TempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string base = (env != nullptr && *env != '\0') ? env : "/tmp";
  std::string pattern = base + "/mervik-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern must be a writable buffer and holds the
  // real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("temp dir: cannot create a folder under " + base + ": " + std::strerror(errno));
  }
  // A relative $TMPDIR would otherwise stop matching once the test changes its working directory.
  path_ = fs::absolute(pattern);
  // mkdtemp already asks for 0700; say it again so an odd umask cannot matter.
  ::chmod(path_.c_str(), S_IRWXU);
}

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check a self-move would delete the folder.
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  if (fs::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) || ec) {
    grantOwnerAccess(path_);
    fs::remove_all(path_, ec);
  }
  path_.clear();
}

Result<fs::path> TempDir::resolve(std::string_view name) const {
  fs::path relative(name);
  // Joining a name to an empty path would yield one relative to the working directory.
  if (path_.empty()) return fail("temp dir: the folder was moved away");
  if (relative.empty() || relative.is_absolute()) {
    return fail("temp dir: \"" + std::string(name) + "\" is not a relative file name");
  }
  for (const auto& part : relative) {
    if (part == "..") return fail("temp dir: \"" + std::string(name) + "\" leaves the folder");
  }
  return path_ / relative;
}

Result<fs::path> TempDir::write(std::string_view name, ByteView data) const {
  auto target = resolve(name);
  if (!target) return fail(target.error());
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  if (ec) return fail("temp dir: cannot create the folder of " + target->string() + ": " + ec.message());

  fs::path side = *target;
  side += ".part";
  {
    std::ofstream out(side, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a late write error shows up in the test below.
    out.close();
    if (!out) {
      fs::remove(side, ec);
      return fail("temp dir: cannot write " + side.string());
    }
  }
  fs::rename(side, *target, ec);
  if (ec) {
    // The message is saved first because the removal overwrites ec.
    std::string why = ec.message();
    fs::remove(side, ec);
    return fail("temp dir: cannot rename " + side.string() + " to " + target->string() + ": " + why);
  }
  return *target;
}

Result<Bytes> TempDir::read(std::string_view name) const {
  auto target = resolve(name);
  if (!target) return fail(target.error());
  std::error_code ec;
  // On Linux a folder can be opened for reading, so it is refused explicitly instead of relying on
  // the open to fail.
  if (fs::is_directory(*target, ec)) return fail("temp dir: " + target->string() + " is a folder");
  std::ifstream in(*target, std::ios::binary);
  if (!in) return fail("temp dir: cannot open " + target->string());
  Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("temp dir: cannot read " + target->string());
  return content;
}

}  // namespace mervik::test
