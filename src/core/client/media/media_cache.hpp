#pragma once
// The disk cache of fetched media (linked images, sticker images, video covers, contact
// avatars), shared by all accounts of this user. Each entry is one file in the cache folder named
// by its key; writes go through a temporary file and a rename, so an entry is never partial.
// After each write the cache is trimmed, oldest entries first, to its size and count bounds.
// Concurrent loads of one key share a single download, and clearing the cache makes downloads
// that are still running forget their results instead of writing them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/environment.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace mervik {

// Bounds of the whole cache, restored after each write.
inline constexpr std::uint64_t kMediaCacheMaxBytes = 268435456;  // 256 MiB
inline constexpr std::size_t kMediaCacheMaxEntries = 4096;

// Size and age limits of each kind of entry (no age limit: the entry never expires).
inline constexpr std::size_t kLinkedMediaMaxBytes = 31457280;  // 30 MiB
inline constexpr std::chrono::seconds kLinkedMediaMaxAge = std::chrono::hours(24 * 30);
inline constexpr std::size_t kStickerImageMaxBytes = 30720;  // 30 KiB
inline constexpr std::size_t kVideoCoverMaxBytes = 524288;   // 512 KiB
inline constexpr std::chrono::seconds kVideoCoverMaxAge = std::chrono::hours(24 * 30);
inline constexpr std::size_t kAvatarMaxBytes = 49152;  // 48 KiB

// The first key part of each kind of entry.
inline constexpr std::string_view kLinkedMediaKeyPart = "relay";
inline constexpr std::string_view kStickerImageKeyPart = "sticker";
inline constexpr std::string_view kVideoCoverKeyPart = "video-cover-v1";
inline constexpr std::string_view kAvatarKeyPart = "avatar";

// "Не удалось определить размер кеша": the cache folder could not be walked.
extern const Error errMediaCacheSize;
// "Не удалось очистить кеш": the cache folder could not be removed.
extern const Error errMediaCacheClear;

// The entry name for `parts`: lowercase hex SHA-256 (64 characters) of the parts joined with a
// zero byte, so ("ab") and ("a", "b") name different entries.
std::string mediaKey(std::span<const std::string_view> parts);
std::string mediaKey(std::initializer_list<std::string_view> parts);

// The cache folder: `dataDir`/Mervik/media-cache, or `userCacheDir`/Mervik/media-cache when
// `dataDir` is empty; empty when both are (then there is no disk cache).
std::filesystem::path mediaCacheDir(const std::filesystem::path& dataDir, const std::filesystem::path& userCacheDir);
// The same with the user's cache folder from `env`: XDG_CACHE_HOME when absolute, else
// HOME/.cache when HOME is absolute, else none.
std::filesystem::path mediaCacheDir(const std::string& dataDir, const EnvLookup& env = processEnvironment());

// One entry of the cache folder.
struct MediaCacheEntry {
  std::string key;
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified{};
};

// The cache bounds; tests pass small ones.
struct MediaCacheLimits {
  std::uint64_t maxBytes = kMediaCacheMaxBytes;
  std::size_t maxEntries = kMediaCacheMaxEntries;
};

// What a fetch gives `MediaCache::load`: the bytes, and whether the source allows keeping them.
struct MediaFetchResult {
  Bytes bytes;
  bool cacheable = true;
};

// The media cache of one Client. All members are thread-safe; each takes the cache's own lock,
// which is never held across a fetch. A cache made with an empty folder keeps nothing on disk:
// reads find nothing and writes are skipped, while loads still share their downloads.
class MediaCache {
 public:
  using MaxAge = std::optional<std::chrono::seconds>;
  // Decides whether bytes read from disk are still usable (say, they still sniff as an image).
  // Runs under the cache's lock, so it must not call back into the cache.
  using Validator = std::function<bool(ByteView)>;
  // Produces the bytes of a missing entry; runs on the thread that called `load`, without the
  // cache's lock, and must not throw.
  using Fetcher = std::function<Result<MediaFetchResult>()>;

  explicit MediaCache(std::filesystem::path dir, MediaCacheLimits limits = {});
  MediaCache(const MediaCache&) = delete;
  MediaCache& operator=(const MediaCache&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // The entry `key` when it is a regular, non-empty file of at most `maxBytes` bytes; an entry
  // older than `maxAge` is deleted and counts as absent. Anything unreadable counts as absent.
  std::optional<Bytes> read(std::string_view key, std::size_t maxBytes, MaxAge maxAge = std::nullopt);

  // Replaces the entry `key` (a 64-character lowercase hex name) with `data`, atomically, then
  // trims the cache to its bounds. On failure the previous entry, if any, is unchanged and no
  // temporary file is left. Without a disk cache it does nothing and succeeds.
  [[nodiscard]] Result<void> store(std::string_view key, ByteView data);

  // Raised by every clear(): work that noted it before and finds it changed must not write.
  std::uint64_t generation();
  // store(), unless the cache was cleared since generation() answered `noted`; false then.
  [[nodiscard]] Result<bool> storeUnlessCleared(std::string_view key, ByteView data, std::uint64_t noted);

  // The entry `key` when `read` finds it and `valid` accepts it; otherwise the result of a
  // download: of the one already running for `key` (waited for until it ends or `ctx` does),
  // or of `fetch`, run now. A successful, cacheable fetch result that `valid` accepts and that
  // fits `maxBytes` is stored, unless the cache was cleared while the fetch ran. The result is
  // given to every waiter either way. An empty `valid` accepts everything.
  [[nodiscard]] Result<Bytes> load(const Context& ctx, std::string_view key, std::size_t maxBytes, MaxAge maxAge,
                                   const Validator& valid, const Fetcher& fetch);

  // The entries: regular files whose names are 64 lowercase hex characters (temporary files of
  // writes in progress and anything else in the folder are not entries). No folder: none.
  [[nodiscard]] Result<std::vector<MediaCacheEntry>> files();

  // The total size of the entries in bytes; fails with errMediaCacheSize.
  [[nodiscard]] Result<std::uint64_t> size();

  // Deletes the whole cache folder; downloads still running are forgotten, so their results
  // are given to their waiters but not stored. Fails with errMediaCacheClear.
  [[nodiscard]] Result<void> clear();

 private:
  struct Download;

  std::optional<Bytes> readLocked(std::string_view key, std::size_t maxBytes, MaxAge maxAge);
  Result<void> storeLocked(std::string_view key, ByteView data);
  Result<std::vector<MediaCacheEntry>> filesLocked() const;
  void trimLocked();

  const std::filesystem::path dir_;
  const MediaCacheLimits limits_;

  std::mutex mu_;
  // Signalled (with mu_ released) whenever a download publishes its result.
  std::condition_variable_any downloadDone_;
  std::uint64_t generation_ = 0;  // raised by clear(); a download started earlier stores nothing
  std::map<std::string, std::shared_ptr<Download>, std::less<>> pending_;  // running downloads by key
};

}  // namespace mervik
