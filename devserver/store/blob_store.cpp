/*
 * Stores file contents by id, either in a map guarded by a mutex or as one file per id in a
 * folder. The folder version checks each id before joining it to the path, and reports file errors
 * through Result. Removing an unknown id does nothing in either version.
 */
#include "devserver/store/blob_store.hpp"

#include <memory>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/hex.hpp"

namespace mervik::devserver {

namespace fs = std::filesystem;

namespace {
// An id becomes a file name, so 24 lower-case hex digits rule out separators and "..", which could
// lead outside the folder.
bool plainName(const std::string& id) { return isLowerHex(id, 24); }
}  // namespace

Result<void> MemoryBlobStore::put(const std::string& id, const std::string& content) {
  std::lock_guard lock(mu_);
  blobs_[id] = content;
  return {};
}

Result<std::string> MemoryBlobStore::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = blobs_.find(id);
  if (it == blobs_.end()) return fail("no such file");
  return it->second;
}

void MemoryBlobStore::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  blobs_.erase(id);
}

void MemoryBlobStore::clear() {
  std::lock_guard lock(mu_);
  blobs_.clear();
}

Result<std::unique_ptr<DirectoryBlobStore>> DirectoryBlobStore::open(fs::path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, ec);
  // The constructor is private, so std::make_unique cannot be used.
  return std::unique_ptr<DirectoryBlobStore>(new DirectoryBlobStore(std::move(dir)));
}

Result<void> DirectoryBlobStore::put(const std::string& id, const std::string& content) {
  if (!plainName(id)) return fail("invalid file id");
  return writeFileAtomic(dir_ / id, asBytes(content));
}

Result<std::string> DirectoryBlobStore::get(const std::string& id) {
  if (!plainName(id)) return fail("invalid file id");
  // Reading is limited to 200 MiB, 209,715,200 bytes.
  auto bytes = readFileLimited(dir_ / id, std::size_t{200} * 1024 * 1024);
  if (!bytes) return fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

void DirectoryBlobStore::remove(const std::string& id) {
  if (!plainName(id)) return;
  std::error_code ec;
  fs::remove(dir_ / id, ec);
}

void DirectoryBlobStore::clear() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (entry.is_regular_file(ec)) fs::remove(entry.path(), ec);
  }
}

}  // namespace mervik::devserver
