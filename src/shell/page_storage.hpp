#pragma once
// The page's storage, kept by the backend: one JSON object of keys to JSON values in a file of
// the user's configuration folder, shared by every window process of the user. Writes hold a
// file lock around read-modify-replace and replace the file atomically; each store watches the
// file, so changes that other processes make reach its pages as events too. Separate web-view
// processes do not share the browser's own storage events, hence this store.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.hpp"
#include "shell/bound_methods.hpp"
#include "shell/shell_context.hpp"
#include "util/result.hpp"

namespace mervik::shell {

// One changed key. `value` is absent when the key was removed; `source` is the tag the writer
// passed, empty for changes read from the file (made by another process).
struct PageStorageChange {
  std::string key;
  std::optional<boost::json::value> value;
  std::string source;
};

// What the store keeps is sent to the page whole over the bridge: every change as one event,
// the whole store as one answer. These bounds keep both well inside what one bridge socket may
// have queued (see kBridgeQueueBytes), so storing a value can never cut a page off.
// The largest value, in bytes of its JSON text.
inline constexpr std::size_t kMaxStorageValue = 1024 * 1024;
// The largest tag of a writer, in bytes.
inline constexpr std::size_t kMaxStorageSource = 256;
inline constexpr std::size_t kMaxPageStorageBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxPageStorageFile = 32 * 1024 * 1024;

// Refusals of a write that would exceed the bounds above; the store is left as it was.
extern const Error errStorageValueTooLarge;  // "Значение слишком велико для хранилища страницы"
extern const Error errStorageFull;           // "Хранилище страницы переполнено"

struct PageStorageOptions {
  // How often the file is checked for other processes' changes; zero: only when the store is
  // used.
  std::chrono::milliseconds pollInterval{250};
  // Longest wait for another process's write to finish.
  std::chrono::milliseconds lockTimeout{5000};
  // Largest store a write may leave (its JSON text, as the file and the bridge's "StorageAll"
  // answer carry it). A write that does not grow the store is allowed beyond it, so a store
  // that is too big can always be shrunk.
  std::size_t maxBytes = kMaxPageStorageBytes;
  // Largest file the store reads (a store written by an older program may exceed maxBytes).
  std::size_t maxFileBytes = kMaxPageStorageFile;
};

// Names of the bound methods and of the change event the page receives.
inline constexpr std::string_view kStorageAll = "StorageAll";
inline constexpr std::string_view kStorageGet = "StorageGet";
inline constexpr std::string_view kStorageSet = "StorageSet";
inline constexpr std::string_view kStorageRemove = "StorageRemove";
inline constexpr std::string_view kStorageEvent = "mervik-storage";
// The longest key the store accepts, in bytes.
inline constexpr std::size_t kMaxStorageKey = 1024;

class PageStorage {
 public:
  // Called with every change, in the order the changes were made, under the store's lock: it
  // must not call back into the store. It runs on the thread that made or noticed the change.
  using Listener = std::function<void(const PageStorageChange&)>;

  // Opens the store kept in `file` (its folder is made, 0700, when missing). A missing or
  // unreadable file gives an empty store; an unreadable one is kept until the first write.
  [[nodiscard]] static Result<std::unique_ptr<PageStorage>> open(std::filesystem::path file, Listener listener,
                                                                 PageStorageOptions options = {});
  // Stops watching the file.
  ~PageStorage();
  PageStorage(const PageStorage&) = delete;
  PageStorage& operator=(const PageStorage&) = delete;

  // Every key and value, as the file holds them now. Thread-safe, like every method.
  boost::json::object all();
  // The value of `key`, nullopt when absent.
  std::optional<boost::json::value> get(std::string_view key);
  // Stores `value` under `key` and reports the change with `source`. Fails for an empty or too
  // long key, a too long source, a value above kMaxStorageValue, a store that would grow beyond
  // maxBytes, or a file that cannot be written.
  [[nodiscard]] Result<void> set(std::string_view key, const boost::json::value& value, std::string_view source);
  // Removes `key` (nothing when absent) and reports the change with `source`.
  [[nodiscard]] Result<void> remove(std::string_view key, std::string_view source);

  // Reads the file again when it changed since the store last saw it and reports what other
  // processes changed. The watcher calls it; tests call it to avoid waiting for the watcher.
  void refresh();

  struct Impl;

 private:
  explicit PageStorage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where the page's storage of this user lives.
std::filesystem::path pageStoragePath(const Folders& folders);

// Opens the user's page storage, sends its changes to the page as the event kStorageEvent
// (arguments: key, value or null when removed, source) through `shell`, and registers the
// storage methods in `methods`. The methods answer errors once the returned store is gone.
// Without a usable store (logged) nothing is registered and the page keeps its storage in
// memory; the result is then null. `shell` must outlive the returned store.
std::shared_ptr<PageStorage> bindPageStorage(BoundMethods& methods, const Folders& folders, ShellContext& shell,
                                             PageStorageOptions options = {});

}  // namespace mervik::shell
