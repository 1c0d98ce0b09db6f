/*
 * Keeps one JSON object in memory together with the stamp of the file it came from, and reads the
 * file again when the stamp on disk differs. Reads go through refreshLocked under mu. Writes go
 * through modify, which also takes a lock between processes, applies the change to the newest
 * contents and replaces the file. Both paths compare the old and new objects key by key and pass
 * the differences to the listener. A watcher thread repeats the refresh until the destructor
 * cancels life and joins it. bindPageStorage turns the differences into shell events and offers
 * the operations to the page.
 */
#include "shell/page_storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/linux/posix_util.hpp"
#include "util/atomic_file.hpp"
#include "util/context.hpp"
#include "util/file_lock.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mervik::shell {

const Error errStorageValueTooLarge("Значение слишком велико для хранилища страницы");
const Error errStorageFull("Хранилище страницы переполнено");

namespace json = boost::json;
using platform_linux::errnoError;
using platform_linux::UniqueFd;

namespace {

// What identifies one version of the file: every replacement is a new inode with a new change
// time, so an unchanged stamp means unchanged contents.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;

  // Two default stamps are equal, so a file that stays missing counts as unchanged and is not
  // opened again.
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  s.modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changedNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

struct FileRead {
  FileStamp stamp;
  // Absent when the file is missing or does not hold a JSON object.
  std::optional<json::object> values;
  // Set when the file exists but cannot be opened, is not a regular file, is too large or holds no
  // JSON object; a missing file leaves it false. Only open looks at it, for the log; elsewhere
  // absent values are enough.
  bool corrupt = false;
};

// Reads the file through one descriptor, so the stamp and the contents belong together.
FileRead readStore(const std::filesystem::path& file, std::size_t maxBytes) {
  FileRead out;
  // O_NOFOLLOW makes a symbolic link in the last path component fail here with ELOOP, which then
  // counts as corrupt.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd.valid()) {
    if (errno != ENOENT) out.corrupt = true;
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.corrupt = true;
    return out;
  }
  out.stamp = stampOf(st);
  // Checked before the buffer is allocated, so the file's size cannot demand more memory than
  // maxBytes. The stamp is already set, so a refused file is still recognised as the same one
  // later.
  if (std::size_t(st.st_size) > maxBytes) {
    out.corrupt = true;
    return out;
  }
  std::string text(std::size_t(st.st_size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += std::size_t(n);
  }
  // Drops the zero bytes that were not filled when the file ended early or a read failed, so the
  // parser sees only what was read.
  text.resize(have);
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) {
    out.corrupt = true;
    return out;
  }
  out.values = std::move(parsed->as_object());
  return out;
}

// The keys whose values differ between `before` and `after`, as changes from `source`.
std::vector<PageStorageChange> differences(const json::object& before, const json::object& after,
                                           std::string_view source) {
  // Additions and new values come first, removals second: from {a:1, b:2} to {a:1, c:3} the result
  // is c set to 3, then b removed. Equal values yield nothing. A key that holds JSON null is still
  // present, so it is reported with a value, not as removed.
  std::vector<PageStorageChange> out;
  for (const auto& [key, value] : after) {
    const json::value* old = before.if_contains(key);
    if (!old || *old != value) out.push_back({std::string(key), value, std::string(source)});
  }
  for (const auto& [key, value] : before) {
    if (!after.contains(key)) out.push_back({std::string(key), std::nullopt, std::string(source)});
  }
  return out;
}

// The limit counts bytes, not characters: 1024 Latin letters fit, but only 512 Cyrillic ones in
// UTF-8.
Result<void> checkKey(std::string_view key) {
  if (key.empty()) return fail("a storage key must not be empty");
  if (key.size() > kMaxStorageKey) return fail("a storage key must not be longer than 1024 bytes");
  return {};
}

// An empty tag passes; its changes then look to the listener like those read from the file.
Result<void> checkSource(std::string_view source) {
  if (source.size() > kMaxStorageSource) return fail("a storage writer's tag must not be longer than 256 bytes");
  return {};
}

}  // namespace

struct PageStorage::Impl {
  Impl(std::filesystem::path f, Listener l, PageStorageOptions o)
      : file(std::move(f)), lockFile(file.string() + ".lock"), listener(std::move(l)), options(o) {}

  const std::filesystem::path file;
  // A separate file, because each write puts a new inode in the store's place, and a flock on the
  // old inode would not hold back a writer that opens the new one.
  const std::filesystem::path lockFile;
  const Listener listener;
  const PageStorageOptions options;
  // Cancelled by the destructor; it ends both the watcher's sleep and a wait for the writers'
  // lock.
  const Context life = Context::background().withCancel();

  std::mutex mu;  // guards what follows; the listener runs under it, so changes stay in order
  // values and seen belong together: the object is what the file held at that stamp, or empty when
  // it held nothing usable. Change both under one hold of mu, or a refresh will miss changes or
  // report them wrongly.
  json::object values;
  FileStamp seen;
  std::thread watcher;

  void report(const std::vector<PageStorageChange>& changes) {
    if (!listener) return;
    for (const auto& change : changes) listener(change);
  }

  // Takes in what the file holds now; reports what others changed. Called with mu held.
  void takeLocked(FileRead read) {
    // The stamp is kept even when the contents were unusable, so the same bad file is not parsed
    // at every poll. The object then counts as empty, and the keys held until now are reported as
    // removed.
    seen = read.stamp;
    json::object next = read.values ? std::move(*read.values) : json::object();
    report(differences(values, next, ""));
    values = std::move(next);
  }

  void refreshLocked() {
    struct stat st {};
    FileStamp now;
    // When stat fails, now stays the default stamp, the same one that readStore gives for a
    // missing file.
    if (::stat(file.c_str(), &st) == 0) now = stampOf(st);
    if (now == seen) return;
    // The file may be replaced between the stat and this read, so takeLocked stores the stamp that
    // came with the contents, not now.
    takeLocked(readStore(file, options.maxFileBytes));
  }

  // The writers' lock: a flock on a file beside the store, waited for within lockTimeout.
  Result<UniqueFd> lockWriters() {
    // The descriptor returned to the caller is the lock: closing it releases the flock. The lock
    // file stays in place afterwards, since deleting it could let two writers lock different
    // inodes under one name.
    UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fail(errnoError("open page storage lock", lockFile, errno));
    auto locked = lockExclusive(life.withTimeout(options.lockTimeout), fd.get(), std::chrono::milliseconds(2));
    if (locked) return fd;
    if (lockWaitEnded(locked.error())) return fail(Error::wrap("the page storage is busy", locked.error()));
    return fail(Error::wrap("lock page storage " + lockFile.string(), locked.error()));
  }

  // Applies `change` to the newest contents of the file under the writers' lock and replaces it.
  Result<void> modify(std::string_view key, const std::function<void(json::object&)>& change, std::string_view source) {
    if (auto valid = checkKey(key); !valid) return valid;
    if (auto valid = checkSource(source); !valid) return valid;
    std::lock_guard lock(mu);
    // Taken after mu and held to the end of the function, so no other writer gets between the read
    // and the replacement. Other calls on this store wait on mu meanwhile, up to lockTimeout.
    auto held = lockWriters();
    if (!held) return fail(held.error());
    // Another process may have written since the last look: start from what the file holds.
    FileRead current = readStore(file, options.maxFileBytes);
    const FileStamp before = current.stamp;
    // Copied before takeLocked moves the contents out of current. That call reports other
    // processes' changes first, so the differences computed below contain only this writer's own.
    json::object next = current.values ? *current.values : json::object();
    if (before != seen) takeLocked(std::move(current));
    change(next);
    const std::string text = serializeJson(next);
    // Both conditions must hold to refuse. With a limit of 8 MiB, a 10 MiB file may be rewritten
    // as 9 MiB, while a 7 MiB file may not grow to 9. A missing file has size 0.
    if (text.size() > options.maxBytes && text.size() > std::size_t(before.size)) return fail(errStorageFull);
    if (auto written = writeFileAtomic(file, asBytes(text)); !written) {
      return fail(Error::wrap("write page storage", written.error()));
    }
    // Under the writers' lock nobody else replaced the file since.
    struct stat st {};
    // Records our own replacement as seen; otherwise the next refresh would read it back as a
    // foreign change.
    seen = ::stat(file.c_str(), &st) == 0 ? stampOf(st) : FileStamp{};
    // Setting an equal value or removing an absent key still rewrites the file but reports
    // nothing.
    auto changes = differences(values, next, source);
    values = std::move(next);
    report(changes);
    return {};
  }

  void watch() {
    // sleepFor returns false once life is cancelled, which ends the thread.
    while (life.sleepFor(options.pollInterval)) {
      std::lock_guard lock(mu);
      refreshLocked();
    }
  }
};

PageStorage::PageStorage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageStorage::~PageStorage() {
  // Cancel comes before join, or the join would wait for a loop that does not end. The join must
  // finish before impl_ is freed, because the watcher uses it through a raw pointer.
  impl_->life.cancel();
  if (impl_->watcher.joinable()) impl_->watcher.join();
}

Result<std::unique_ptr<PageStorage>> PageStorage::open(std::filesystem::path file, Listener listener,
                                                       PageStorageOptions options) {
  if (file.empty() || !file.has_filename()) return fail("the page storage needs a file name");
  if (auto made = platform_linux::makePrivateDirs(file.parent_path()); !made) {
    return fail(Error::wrap("page storage folder", made.error()));
  }
  auto impl = std::make_unique<Impl>(std::move(file), std::move(listener), options);
  {
    // No lock on mu is needed, as no other thread knows the object yet. What the file already
    // holds is not reported to the listener.
    FileRead first = readStore(impl->file, options.maxFileBytes);
    if (first.corrupt) logf("Mervik: the page storage %s is unreadable; starting empty", impl->file.c_str());
    impl->seen = first.stamp;
    if (first.values) impl->values = std::move(*first.values);
  }
  std::unique_ptr<PageStorage> storage(new PageStorage(std::move(impl)));
  if (options.pollInterval.count() > 0) {
    Impl* im = storage->impl_.get();
    storage->impl_->watcher = std::thread([im] { im->watch(); });
  }
  return storage;
}

json::object PageStorage::all() {
  std::lock_guard lock(impl_->mu);
  impl_->refreshLocked();
  // Returned as a copy, made while mu is held, so the caller can use it without the lock.
  return impl_->values;
}

std::optional<json::value> PageStorage::get(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  impl_->refreshLocked();
  if (const json::value* v = impl_->values.if_contains(key)) return *v;
  return std::nullopt;
}

Result<void> PageStorage::set(std::string_view key, const json::value& value, std::string_view source) {
  // Measured as JSON text, so quotes and escapes count: a plain string of 1048574 ASCII characters
  // just fits.
  if (serializeJson(value).size() > kMaxStorageValue) return fail(errStorageValueTooLarge);
  return impl_->modify(key, [&](json::object& values) { values[key] = value; }, source);
}

Result<void> PageStorage::remove(std::string_view key, std::string_view source) {
  return impl_->modify(key, [&](json::object& values) { values.erase(key); }, source);
}

void PageStorage::refresh() {
  std::lock_guard lock(impl_->mu);
  impl_->refreshLocked();
}

std::filesystem::path pageStoragePath(const Folders& folders) {
  return folders.config() / "Mervik" / "page-storage.json";
}

std::shared_ptr<PageStorage> bindPageStorage(BoundMethods& methods, const Folders& folders, ShellContext& shell,
                                             PageStorageOptions options) {
  auto opened = PageStorage::open(
      pageStoragePath(folders),
      [&shell](const PageStorageChange& change) {
        json::array args;
        args.emplace_back(json::string(change.key));
        // A removal and a stored null both reach the page as null. Setting "k" to 1 with source
        // "w" sends ["k",1,"w"].
        args.emplace_back(change.value ? *change.value : json::value(nullptr));
        args.emplace_back(json::string(change.source));
        shell.emit(kStorageEvent, serializeJson(args));
      },
      options);
  if (!opened) {
    logf("Mervik: page storage unavailable: %s", opened.error().text().c_str());
    return nullptr;
  }
  std::shared_ptr<PageStorage> storage = std::move(*opened);
  // The handlers hold only a weak reference, so dropping the returned pointer can close the store
  // although they stay registered.
  std::weak_ptr<PageStorage> weak = storage;
  using Args = const json::array&;
  using Answer = Result<json::value>;
  auto live = [weak]() -> Result<std::shared_ptr<PageStorage>> {
    // The shared pointer keeps the store alive until the running call has finished.
    if (auto s = weak.lock()) return s;
    return fail("the page storage is closed");
  };
  methods.add(std::string(kStorageAll), [live](Args args) -> Answer {
    if (auto in = bound::expectCount(args, 0); !in) return fail(in.error());
    auto s = live();
    if (!s) return fail(s.error());
    return json::value((*s)->all());
  });
  methods.add(std::string(kStorageGet), [live](Args args) -> Answer {
    auto in = bound::unpack<std::string>(args);
    if (!in) return fail(in.error());
    auto s = live();
    if (!s) return fail(s.error());
    auto value = (*s)->get(std::get<0>(*in));
    // An absent key is answered with null, the same as a stored null.
    return value ? *value : json::value(nullptr);
  });
  methods.add(std::string(kStorageSet), [live](Args args) -> Answer {
    auto in = bound::unpack<std::string, json::value, std::string>(args);
    if (!in) return fail(in.error());
    auto s = live();
    if (!s) return fail(s.error());
    auto done = (*s)->set(std::get<0>(*in), std::get<1>(*in), std::get<2>(*in));
    if (!done) return fail(done.error());
    return nullptr;
  });
  methods.add(std::string(kStorageRemove), [live](Args args) -> Answer {
    auto in = bound::unpack<std::string, std::string>(args);
    if (!in) return fail(in.error());
    auto s = live();
    if (!s) return fail(s.error());
    auto done = (*s)->remove(std::get<0>(*in), std::get<1>(*in));
    if (!done) return fail(done.error());
    return nullptr;
  });
  return storage;
}

}  // namespace mervik::shell
