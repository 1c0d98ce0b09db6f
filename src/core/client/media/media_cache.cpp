/*
 * Keeps fetched media as one file per key in a folder and merges simultaneous loads of a key into
 * a single fetch. A load looks on disk first, then joins a download registered in pending_, and
 * otherwise registers its own, fetches with the lock released, stores the bytes and publishes them
 * to the waiters. One mutex guards the disk work, pending_ and generation_: the public methods
 * take it, and those ending in Locked expect it to be held already. A successful write is followed
 * by a trim, and a clear raises generation_ so that earlier work can tell its result is outdated.
 */
#include "core/client/media/media_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/file_io.hpp"
#include "platform/linux/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

const Error errMediaCacheSize("Не удалось определить размер кеша");
const Error errMediaCacheClear("Не удалось очистить кеш");

namespace {

namespace fs = std::filesystem;

// SHA-256 gives 32 bytes, written as two hex digits each.
constexpr std::size_t kKeyLength = 64;

// Keys become file names directly, so this check also keeps paths inside the folder: a name of hex
// digits cannot hold a slash or dots.
bool validKey(std::string_view key) { return isLowerHex(key, kKeyLength); }

// Adds the seconds and nanoseconds before narrowing to the clock's own tick, relying on
// system_clock counting from the Unix epoch as st_mtim does.
std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The fetch must not throw, but a download that never publishes would leave its waiters
// hanging until their contexts end, so an escaping exception becomes an error here.
Result<MediaFetchResult> runFetch(const MediaCache::Fetcher& fetch) {
  try {
    return fetch();
  } catch (const std::exception& e) {
    return fail(std::string("media fetch failed: ") + e.what());
  } catch (...) {
    return fail("media fetch failed");
  }
}

}  // namespace

// Shared by the fetching thread and its waiters, and accessed under mu_. Once done is set, error
// tells a failed fetch; without it, bytes is the result.
struct MediaCache::Download {
  bool done = false;
  Bytes bytes;
  std::optional<Error> error;
};

std::string mediaKey(std::initializer_list<std::string_view> parts) {
  return mediaKey(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string mediaKey(std::span<const std::string_view> parts) {
  Sha256 hash;
  const std::uint8_t separator = 0;
  bool first = true;
  for (std::string_view part : parts) {
    // The separator goes between parts only, so a single part hashes as its plain bytes.
    if (!first) hash.update(ByteView(&separator, 1));
    first = false;
    hash.update(asBytes(part));
  }
  return hexEncode(hash.finish());
}

fs::path mediaCacheDir(const fs::path& dataDir, const fs::path& userCacheDir) {
  const fs::path& base = dataDir.empty() ? userCacheDir : dataDir;
  // Without this the result would be a relative path, and the cache would land in the process's
  // working directory.
  if (base.empty()) return {};
  return base / "Mervik" / "media-cache";
}

fs::path mediaCacheDir(const std::string& dataDir, const EnvLookup& env) {
  return mediaCacheDir(fs::path(dataDir), userCacheFolder(env).value_or(fs::path()));
}

// Touches no disk: the folder is created by the first store.
MediaCache::MediaCache(fs::path dir, MediaCacheLimits limits) : dir_(std::move(dir)), limits_(limits) {}

std::optional<Bytes> MediaCache::read(std::string_view key, std::size_t maxBytes, MaxAge maxAge) {
  std::lock_guard lock(mu_);
  return readLocked(key, maxBytes, maxAge);
}

// Requires mu_ to be held. Every failure gives nullopt, so callers treat an unreadable entry just
// like a missing one.
std::optional<Bytes> MediaCache::readLocked(std::string_view key, std::size_t maxBytes, MaxAge maxAge) {
  if (dir_.empty() || !validKey(key)) return std::nullopt;
  fs::path path = dir_ / std::string(key);
  // O_NOFOLLOW and O_NONBLOCK: a planted link or FIFO under an entry name must neither lead
  // outside the cache nor block the reader.
  UniqueFd fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // Checking the open descriptor, not the path, makes the answer apply to the very file read
  // below, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return std::nullopt;
  // An entry dated in the future has a negative age and so does not expire yet.
  if (maxAge && std::chrono::system_clock::now() - modificationTime(st) > *maxAge) {
    ::unlink(path.c_str());
    return std::nullopt;
  }

  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  // The file may change while it is read; one byte more than the limit tells a grown file.
  std::uint8_t extra = 0;
  // Reads until end of file, not just until the buffer is full. With a size of 10, a file that
  // grew to 12 fills the buffer and then puts a byte into extra, which rejects it; one cut to 7
  // ends early and is returned as 7 bytes.
  for (;;) {
    std::uint8_t* into = filled < out.size() ? out.data() + filled : &extra;
    std::size_t room = filled < out.size() ? out.size() - filled : 1;
    auto n = readSome(fd.get(), std::span<std::uint8_t>(into, room), path);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (into == &extra) return std::nullopt;
    filled += *n;
  }
  if (filled == 0) return std::nullopt;
  out.resize(filled);
  return out;
}

Result<void> MediaCache::store(std::string_view key, ByteView data) {
  std::lock_guard lock(mu_);
  return storeLocked(key, data);
}

// Requires mu_ to be held. Without a folder it succeeds before the key is even checked.
Result<void> MediaCache::storeLocked(std::string_view key, ByteView data) {
  if (dir_.empty()) return {};
  if (!validKey(key)) return fail("media cache: invalid entry name");
  std::error_code ec;
  // True only when the folder was newly made, so the permissions of an existing one are left
  // alone. An error from either call ends up in ec for the check below.
  if (fs::create_directories(dir_, ec)) {
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }
  if (ec) return fail("media cache: create " + dir_.string() + ": " + ec.message());
  if (auto written = writeFileAtomic(dir_ / std::string(key), data); !written) return written;
  trimLocked();
  return {};
}

Result<std::vector<MediaCacheEntry>> MediaCache::files() {
  std::lock_guard lock(mu_);
  return filesLocked();
}

Result<std::vector<MediaCacheEntry>> MediaCache::filesLocked() const {
  std::vector<MediaCacheEntry> entries;
  if (dir_.empty()) return entries;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    // A missing folder is an empty cache, the normal state before the first store and after a
    // clear.
    if (ec == std::errc::no_such_file_or_directory) return entries;
    return fail("media cache: list " + dir_.string() + ": " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("media cache: list " + dir_.string() + ": " + ec.message());
    std::string name = it->path().filename().string();
    if (!validKey(name)) continue;
    // An entry may vanish between the listing and the look at it (another window's cache);
    // it is then simply not there.
    std::error_code statError;
    // symlink_status does not follow links, so a link is skipped even when it points to a regular
    // file.
    if (it->symlink_status(statError).type() != fs::file_type::regular || statError) continue;
    auto size = it->file_size(statError);
    if (statError) continue;
    auto modified = it->last_write_time(statError);
    if (statError) continue;
    entries.push_back(MediaCacheEntry{std::move(name), static_cast<std::uint64_t>(size), modified});
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be checked here as well.
  if (ec) return fail("media cache: list " + dir_.string() + ": " + ec.message());
  return entries;
}

// Requires mu_ to be held. Problems are only logged, because the write that led here has already
// succeeded.
void MediaCache::trimLocked() {
  auto entries = filesLocked();
  if (!entries) {
    logf("Media cache bounds not checked: %s", entries.error().text().c_str());
    return;
  }
  std::uint64_t total = 0;
  for (const auto& entry : *entries) total += entry.size;
  std::size_t count = entries->size();
  if (total <= limits_.maxBytes && count <= limits_.maxEntries) return;

  // Oldest first; equal times fall back to the key, so the order is the same on each run.
  std::sort(entries->begin(), entries->end(), [](const MediaCacheEntry& a, const MediaCacheEntry& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.key < b.key;
  });
  for (const auto& entry : *entries) {
    // Both bounds must hold before it stops. With maxEntries 2 and three small entries, one
    // removal is enough; an entry larger than maxBytes on its own is removed too.
    if (total <= limits_.maxBytes && count <= limits_.maxEntries) break;
    std::error_code ec;
    fs::remove(dir_ / entry.key, ec);
    if (ec) {
      logf("Media cache entry not removed: %s", ec.message().c_str());
      // The totals stay as they are, so the next oldest entry is tried in place of this one.
      continue;
    }
    total -= entry.size;
    --count;
  }
}

Result<std::uint64_t> MediaCache::size() {
  std::lock_guard lock(mu_);
  auto entries = filesLocked();
  if (!entries) {
    logf("Media cache size unknown: %s", entries.error().text().c_str());
    return fail(errMediaCacheSize);
  }
  std::uint64_t total = 0;
  for (const auto& entry : *entries) total += entry.size;
  return total;
}

Result<void> MediaCache::clear() {
  std::lock_guard lock(mu_);
  // Done before the folder is looked at, so running downloads are forgotten even without a disk
  // cache or when the removal fails. Waiters keep their own pointer to the Download, while a later
  // load of the key starts a new one.
  ++generation_;
  pending_.clear();
  if (dir_.empty()) return {};
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) {
    logf("Media cache not cleared: %s", ec.message().c_str());
    return fail(errMediaCacheClear);
  }
  return {};
}

std::uint64_t MediaCache::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

// The comparison and the write share one hold of mu_, so no clear can come between them.
Result<bool> MediaCache::storeUnlessCleared(std::string_view key, ByteView data, std::uint64_t noted) {
  std::lock_guard lock(mu_);
  if (generation_ != noted) return false;
  if (auto stored = storeLocked(key, data); !stored) return fail(stored.error());
  return true;
}

Result<Bytes> MediaCache::load(const Context& ctx, std::string_view key, std::size_t maxBytes, MaxAge maxAge,
                               const Validator& valid, const Fetcher& fetch) {
  auto accepts = [&](ByteView bytes) { return !valid || valid(bytes); };

  std::unique_lock lock(mu_);
  // An entry that valid rejects stays on disk; a later successful store replaces it.
  if (auto cached = readLocked(key, maxBytes, maxAge); cached && accepts(*cached)) return std::move(*cached);

  if (auto running = pending_.find(key); running != pending_.end()) {
    std::shared_ptr<Download> download = running->second;
    // Giving up ends only this caller's wait, and the download goes on. A caller that joins gets
    // the first caller's result: its own maxBytes, valid and fetch are not applied to it.
    if (!ctx.wait(downloadDone_, lock, [&] { return download->done; })) return fail(ctx.err().value_or(errCanceled));
    if (download->error) return fail(*download->error);
    return download->bytes;
  }

  auto download = std::make_shared<Download>();
  // Registered before the lock is released, so a second load of the key finds this download
  // instead of fetching again.
  pending_.emplace(std::string(key), download);
  const std::uint64_t started = generation_;
  lock.unlock();

  Result<MediaFetchResult> fetched = runFetch(fetch);

  lock.lock();
  // A clear while the fetch ran has already dropped this download from pending_ (a newer one
  // for the same key may be registered now) and its bytes must not reappear in the cache.
  if (generation_ == started) {
    // The erase must precede the use_count() test below: with the map's reference gone, a count of
    // 1 means nobody waits.
    if (auto mine = pending_.find(key); mine != pending_.end() && mine->second == download) pending_.erase(mine);
    if (fetched && fetched->cacheable && !fetched->bytes.empty() && fetched->bytes.size() <= maxBytes &&
        accepts(fetched->bytes)) {
      // Deliberately not a failure of the load: the caller still gets the bytes it asked for.
      if (auto stored = storeLocked(key, fetched->bytes); !stored) {
        logf("Media cache entry not stored: %s", stored.error().text().c_str());
      }
    }
  }
  // Set under mu_, so a waiter cannot miss the change between testing done and going to sleep.
  download->done = true;
  if (fetched) {
    // Waiters hold their own reference, taken under mu_; without any the copy (up to the
    // largest entry size) is not needed.
    if (download.use_count() > 1) download->bytes = fetched->bytes;
  } else {
    download->error = fetched.error();
  }
  lock.unlock();
  downloadDone_.notify_all();

  if (!fetched) return fail(fetched.error());
  // Waiters have their own copy in the Download, so moving these bytes out does not affect them.
  return std::move(fetched->bytes);
}

}  // namespace mervik
