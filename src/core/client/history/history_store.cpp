#include "core/client/history/history_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/file_io.hpp"
#include "util/fault_points.hpp"
#include "util/context.hpp"
#include "util/file_lock.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The queries the store runs, prepared once per open file.
enum Query : int {
  kFindBucket,
  kInsertBucket,
  kDeleteBucket,
  kDeleteBucketEntries,
  kReadSequence,
  kWriteSequence,
  kGet,
  kPut,
  kRemove,
  kFirst,
  kLast,
  kSeek,
  kNext,
  kPrev,
  kBucketNames,
  kBeginRead,
  kBeginWrite,
  kCommit,
  kRollback,
  kQueryCount,
};

constexpr const char* kQueries[kQueryCount] = {
    "SELECT id FROM buckets WHERE name = ?1",
    "INSERT INTO buckets(name, sequence) VALUES (?1, 0)",
    "DELETE FROM buckets WHERE id = ?1",
    "DELETE FROM entries WHERE bucket = ?1",
    "SELECT sequence FROM buckets WHERE id = ?1",
    "UPDATE buckets SET sequence = ?2 WHERE id = ?1",
    "SELECT value FROM entries WHERE bucket = ?1 AND key = ?2",
    "INSERT OR REPLACE INTO entries(bucket, key, value) VALUES (?1, ?2, ?3)",
    "DELETE FROM entries WHERE bucket = ?1 AND key = ?2",
    "SELECT key, value FROM entries WHERE bucket = ?1 ORDER BY key ASC LIMIT 1",
    "SELECT key, value FROM entries WHERE bucket = ?1 ORDER BY key DESC LIMIT 1",
    "SELECT key, value FROM entries WHERE bucket = ?1 AND key >= ?2 ORDER BY key ASC LIMIT 1",
    "SELECT key, value FROM entries WHERE bucket = ?1 AND key > ?2 ORDER BY key ASC LIMIT 1",
    "SELECT key, value FROM entries WHERE bucket = ?1 AND key < ?2 ORDER BY key DESC LIMIT 1",
    "SELECT name FROM buckets ORDER BY name",
    "BEGIN DEFERRED",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

// Keys and values are BLOBs: SQLite orders BLOBs with memcmp (shorter first on a common
// prefix), which is exactly the unsigned byte order the callers rely on.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS buckets("
    " id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, sequence INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS entries("
    " bucket INTEGER NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(bucket, key)) WITHOUT ROWID;";

Error storeError(sqlite3* db, std::string_view what) {
  return Error("history store: " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Bytes columnBytes(sqlite3_stmt* statement, int column) {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  return data ? Bytes(data, data + size) : Bytes{};
}

// Orders byte strings as SQLite orders BLOBs, and finds them by view.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// The store's file system layer: SQLite's default one, except that the write-ahead log's writes
// are gathered. SQLite writes each log frame as two calls (a 24-byte header, then the page), so
// a commit of five pages costs ten system calls; gathered, it costs one. The gathered bytes are
// written out, in order, before any other operation on the log (read, sync, truncate, size,
// close, lock, control) and at the latest with the page of a commit frame, inside SQLite's own
// write of it, so a commit is in the log (the system's page cache) before COMMIT returns and a
// failing write still fails the commit. The bytes in the file are exactly SQLite's. For the log
// and the database file it also starts the system's write-back early (startWriteBack).
namespace historyvfs {

constexpr const char* kName = "mervik-history";
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::size_t kLogHeaderSize = 32;
// The default layer writes at most 128 KiB - 1 per call (and reports a longer write as a full
// disk), so gathered bytes go out in pieces no longer than this.
constexpr std::size_t kMaxGathered = std::size_t{64} << 10;

// Written bytes of a file whose write-back is started once this many have come together.
constexpr sqlite3_int64 kWriteBackStep = sqlite3_int64{256} << 10;

struct LogWrites {
  bool gather = true;  // false for the database file: written through, only its write-back started
  std::vector<std::uint8_t> bytes;
  sqlite3_int64 start = 0;
  bool commitPage = false;  // the next write is the page of a commit frame
  // Our own descriptor of the file, only to start the write-back of what was written (-1: none),
  // and the span and amount written since the last start.
  int writeBackFd = -1;
  sqlite3_int64 writtenStart = 0;
  sqlite3_int64 writtenEnd = 0;
  sqlite3_int64 writtenBytes = 0;
};

// Starts (without waiting for) the system's write-back of the range written so far. The syncs of
// a checkpoint, which SQLite runs inside a commit (the log, then the database file), then find
// most of it on the disk already instead of flushing all of it at once. Only a hint: durability
// still comes from those syncs.
void startWriteBack(LogWrites& log) {
  if (log.writeBackFd >= 0 && log.writtenEnd > log.writtenStart) {
    (void)::sync_file_range(log.writeBackFd, log.writtenStart, log.writtenEnd - log.writtenStart,
                            SYNC_FILE_RANGE_WRITE);
  }
  log.writtenStart = log.writtenEnd = log.writtenBytes = 0;
}

// Notes a written range; the write-back of the span of the noted ranges (clean pages in it cost
// nothing) starts once enough bytes have been written.
void noteWritten(LogWrites& log, sqlite3_int64 start, sqlite3_int64 end) {
  if (log.writtenBytes == 0) {
    log.writtenStart = start;
    log.writtenEnd = end;
  } else {
    log.writtenStart = std::min(log.writtenStart, start);
    log.writtenEnd = std::max(log.writtenEnd, end);
  }
  log.writtenBytes += end - start;
  if (log.writtenBytes >= kWriteBackStep) startWriteBack(log);
}

// SQLite allocates szOsFile bytes for a file: ours first, the default layer's file right after.
struct File {
  sqlite3_file base;           // pMethods: ours, or null when the open failed
  LogWrites* log;              // for the write-ahead log and the database file
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* defaultVfs = nullptr;
sqlite3_io_methods methods;

int flush(File* file) {
  LogWrites* log = file->log;
  if (!log || log->bytes.empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < log->bytes.size() && rc == SQLITE_OK;) {
    const std::size_t piece = std::min(log->bytes.size() - done, kMaxGathered);
    rc = file->real()->pMethods->xWrite(file->real(), log->bytes.data() + done, static_cast<int>(piece),
                                        log->start + static_cast<sqlite3_int64>(done));
    done += piece;
  }
  if (rc == SQLITE_OK) noteWritten(*log, log->start, log->start + static_cast<sqlite3_int64>(log->bytes.size()));
  // Written or not, the bytes are settled: SQLite learns of a failure from this call's result
  // and rolls its transaction back.
  log->bytes.clear();
  return rc;
}

File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

int xClose(sqlite3_file* f) {
  File* file = of(f);
  const int flushed = flush(file);
  const int rc = file->real()->pMethods->xClose(file->real());
  if (file->log && file->log->writeBackFd >= 0) ::close(file->log->writeBackFd);
  delete file->log;
  file->log = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

int xWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (injectedFault(FaultKind::File)) return SQLITE_IOERR_WRITE;
  File* file = of(f);
  LogWrites* log = file->log;
  if (!log) return file->real()->pMethods->xWrite(file->real(), data, amount, offset);
  if (!log->gather) {
    // Checkpoints write the database file and sync it at once: what went before is on its way.
    const int rc = file->real()->pMethods->xWrite(file->real(), data, amount, offset);
    if (rc == SQLITE_OK) noteWritten(*log, offset, offset + amount);
    return rc;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const auto size = static_cast<std::size_t>(amount);
  if (!log->bytes.empty() && (offset != log->start + static_cast<sqlite3_int64>(log->bytes.size()) ||
                              log->bytes.size() + size > kMaxGathered)) {
    if (const int rc = flush(file); rc != SQLITE_OK) return rc;
  }
  if (log->bytes.empty()) log->start = offset;
  const bool page = log->commitPage;
  log->commitPage = false;
  // A frame header holds, at bytes 4..7, the database size after the commit for the last frame
  // of a commit, and zero for every other frame.
  if (size == kFrameHeaderSize && offset >= static_cast<sqlite3_int64>(kLogHeaderSize)) {
    log->commitPage = bytes[4] != 0 || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0;
  }
  log->bytes.insert(log->bytes.end(), bytes, bytes + size);
  return page ? flush(file) : SQLITE_OK;
}

// Every other operation sees the log as SQLite wrote it.
int xRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = flush(of(f)); rc != SQLITE_OK) return rc;
  return of(f)->real()->pMethods->xRead(of(f)->real(), data, amount, offset);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (injectedFault(FaultKind::File)) return SQLITE_IOERR_TRUNCATE;
  if (const int rc = flush(of(f)); rc != SQLITE_OK) return rc;
  return of(f)->real()->pMethods->xTruncate(of(f)->real(), size);
}
int xSync(sqlite3_file* f, int flags) {
  if (injectedFault(FaultKind::File)) return SQLITE_IOERR_FSYNC;
  if (const int rc = flush(of(f)); rc != SQLITE_OK) return rc;
  return of(f)->real()->pMethods->xSync(of(f)->real(), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = flush(of(f)); rc != SQLITE_OK) return rc;
  return of(f)->real()->pMethods->xFileSize(of(f)->real(), size);
}
int xLock(sqlite3_file* f, int level) {
  if (const int rc = flush(of(f)); rc != SQLITE_OK) return rc;
  return of(f)->real()->pMethods->xLock(of(f)->real(), level);
}
int xUnlock(sqlite3_file* f, int level) {
  if (const int rc = flush(of(f)); rc != SQLITE_OK) return rc;
  return of(f)->real()->pMethods->xUnlock(of(f)->real(), level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  if (const int rc = flush(of(f)); rc != SQLITE_OK) return rc;
  return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, arg);
}
int xSectorSize(sqlite3_file* f) { return of(f)->real()->pMethods->xSectorSize(of(f)->real()); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real());
}
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return of(f)->real()->pMethods->xShmMap(of(f)->real(), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return of(f)->real()->pMethods->xShmLock(of(f)->real(), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { of(f)->real()->pMethods->xShmBarrier(of(f)->real()); }
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  if (const int rc = flush(of(f)); rc != SQLITE_OK) return rc;
  return of(f)->real()->pMethods->xFetch(of(f)->real(), offset, amount, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return of(f)->real()->pMethods->xUnfetch(of(f)->real(), offset, page);
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = of(f);
  file->base.pMethods = nullptr;
  file->log = nullptr;
  const int rc = defaultVfs->xOpen(defaultVfs, name, file->real(), flags, outFlags);
  if (rc != SQLITE_OK) {
    // SQLite closes a file only when pMethods is set; the default layer's own may be.
    if (file->real()->pMethods) file->real()->pMethods->xClose(file->real());
    return rc;
  }
  if (file->real()->pMethods->iVersion < 3) {
    // Never the case with the layer linked here; without the newer members, pass it through.
    file->real()->pMethods->xClose(file->real());
    return SQLITE_CANTOPEN;
  }
  if (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_DB)) {
    file->log = new (std::nothrow) LogWrites;
    if (!file->log) {
      file->real()->pMethods->xClose(file->real());
      return SQLITE_NOMEM;
    }
    file->log->gather = (flags & SQLITE_OPEN_WAL) != 0;
  }
  // Closed only after the default layer's descriptor, so it never drops the database's locks.
  if (file->log && name) file->log->writeBackFd = openFile(name, O_RDONLY).release();
  file->base.pMethods = &methods;
  return SQLITE_OK;
}

// The name of the layer for sqlite3_open_v2, registered once per process.
const char* name() {
  static const char* const registered = []() -> const char* {
    defaultVfs = sqlite3_vfs_find(nullptr);
    if (!defaultVfs) return nullptr;
    methods = sqlite3_io_methods{3,         xClose,      xRead,       xWrite,    xTruncate,
                                 xSync,     xFileSize,   xLock,       xUnlock,   xCheckReservedLock,
                                 xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock,
                                 xShmBarrier, xShmUnmap,  xFetch,      xUnfetch};
    static sqlite3_vfs vfs = *defaultVfs;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + defaultVfs->szOsFile;
    vfs.zName = kName;
    vfs.pNext = nullptr;
    vfs.xOpen = xOpen;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return kName;
  }();
  return registered;
}

// Writes out what the log of `db`'s main database still gathers.
int flushLog(sqlite3* db) {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log) return SQLITE_OK;
  if (log->pMethods != &methods) return SQLITE_OK;
  return flush(of(log));
}

}  // namespace historyvfs

}  // namespace

struct HistoryStoreState {
  sqlite3* db = nullptr;
  UniqueFd lockFd;
  Statement statements[kQueryCount];
  std::mutex mu;  // one transaction at a time
  // Bucket ids by name, as committed or as the running transaction made them; cleared by a
  // rollback, which may take back ids handed out in it. Saves a lookup per put.
  std::map<Bytes, std::int64_t, BytesLess> bucketIds;
  // The last sequence number of each bucket id, as committed or as the running transaction set
  // it; cleared together with bucketIds. The file is ours alone (exclusive lock), so it cannot
  // change behind our back, and one write per bump replaces a read-modify-write with RETURNING.
  std::map<std::int64_t, std::uint64_t> sequences;

  ~HistoryStoreState() { closeAll(); }

  // Forgets what the running transaction may have taken back.
  void forgetCached() {
    bucketIds.clear();
    sequences.clear();
  }

  void closeAll() {
    forgetCached();
    for (auto& statement : statements) statement.reset();
    if (db) sqlite3_close_v2(db);
    db = nullptr;
    lockFd.reset();  // releases the flock
  }

  Result<void> exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : sqlite3_errmsg(db);
      sqlite3_free(message);
      return fail("history store: " + text);
    }
    return {};
  }

  // The prepared statement for `query`, reset and with no bindings.
  Result<sqlite3_stmt*> prepare(Query query) {
    if (!db) return fail("history store: the file is closed");
    auto& statement = statements[query];
    if (!statement) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db, kQueries[query], -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        return fail(storeError(db, "prepare"));
      }
      statement.reset(raw);
    }
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
    return statement.get();
  }

  Result<void> bind(sqlite3_stmt* statement, int index, ByteView blob) {
    // SQLITE_TRANSIENT: SQLite copies, so callers' buffers may go away before the step.
    const void* data = blob.empty() ? static_cast<const void*>("") : blob.data();
    if (sqlite3_bind_blob64(statement, index, data, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
      return fail(storeError(db, "bind"));
    }
    return {};
  }

  // Steps a statement that returns no row.
  Result<void> run(sqlite3_stmt* statement, std::string_view what) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(storeError(db, what));
    return {};
  }

  // Runs one of the statement-free queries (transaction control).
  Result<void> step(Query query) {
    auto statement = prepare(query);
    if (!statement) return fail(statement.error());
    return run(*statement, kQueries[query]);
  }

  // Steps a query: true with a row, false when none.
  Result<bool> row(sqlite3_stmt* statement, std::string_view what) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return true;
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) return fail(storeError(db, what));
    return false;
  }

  Result<std::optional<HistoryEntry>> entry(Query query, std::int64_t bucket, std::optional<ByteView> key) {
    auto statement = prepare(query);
    if (!statement) return fail(statement.error());
    sqlite3_bind_int64(*statement, 1, bucket);
    if (key) {
      if (auto bound = bind(*statement, 2, *key); !bound) return fail(bound.error());
    }
    auto found = row(*statement, "cursor");
    if (!found) return fail(found.error());
    if (!*found) return std::optional<HistoryEntry>{};
    HistoryEntry result{columnBytes(*statement, 0), columnBytes(*statement, 1)};
    sqlite3_reset(*statement);
    return std::optional<HistoryEntry>(std::move(result));
  }
};

Result<std::optional<HistoryEntry>> HistoryCursor::land(Result<std::optional<HistoryEntry>> found) {
  if (found && *found) position_ = (*found)->key;
  return found;
}

Result<std::optional<HistoryEntry>> HistoryCursor::first() {
  return land(state_->entry(kFirst, bucket_, std::nullopt));
}

Result<std::optional<HistoryEntry>> HistoryCursor::last() {
  return land(state_->entry(kLast, bucket_, std::nullopt));
}

Result<std::optional<HistoryEntry>> HistoryCursor::seek(ByteView key) {
  return land(state_->entry(kSeek, bucket_, key));
}

Result<std::optional<HistoryEntry>> HistoryCursor::next() {
  if (!position_) return first();
  return land(state_->entry(kNext, bucket_, ByteView(*position_)));
}

Result<std::optional<HistoryEntry>> HistoryCursor::prev() {
  if (!position_) return last();
  return land(state_->entry(kPrev, bucket_, ByteView(*position_)));
}

Result<std::optional<std::int64_t>> HistoryReadTx::bucketId(ByteView name) {
  if (auto known = state_->bucketIds.find(name); known != state_->bucketIds.end()) {
    return std::optional<std::int64_t>(known->second);
  }
  auto statement = state_->prepare(kFindBucket);
  if (!statement) return fail(statement.error());
  if (auto bound = state_->bind(*statement, 1, name); !bound) return fail(bound.error());
  auto found = state_->row(*statement, "find bucket");
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::int64_t>{};
  const std::int64_t id = sqlite3_column_int64(*statement, 0);
  sqlite3_reset(*statement);
  state_->bucketIds.emplace(Bytes(name.begin(), name.end()), id);
  return std::optional<std::int64_t>(id);
}

Result<bool> HistoryReadTx::hasBucket(ByteView name) {
  auto id = bucketId(name);
  if (!id) return fail(id.error());
  return id->has_value();
}

Result<std::optional<Bytes>> HistoryReadTx::get(ByteView bucket, ByteView key) {
  auto id = bucketId(bucket);
  if (!id) return fail(id.error());
  if (!*id) return std::optional<Bytes>{};
  auto statement = state_->prepare(kGet);
  if (!statement) return fail(statement.error());
  sqlite3_bind_int64(*statement, 1, **id);
  if (auto bound = state_->bind(*statement, 2, key); !bound) return fail(bound.error());
  auto found = state_->row(*statement, "get");
  if (!found) return fail(found.error());
  if (!*found) return std::optional<Bytes>{};
  Bytes value = columnBytes(*statement, 0);
  sqlite3_reset(*statement);
  return std::optional<Bytes>(std::move(value));
}

Result<std::optional<HistoryCursor>> HistoryReadTx::cursor(ByteView bucket) {
  auto id = bucketId(bucket);
  if (!id) return fail(id.error());
  if (!*id) return std::optional<HistoryCursor>{};
  return std::optional<HistoryCursor>(HistoryCursor(*state_, **id));
}

Result<std::vector<Bytes>> HistoryReadTx::bucketNames() {
  auto statement = state_->prepare(kBucketNames);
  if (!statement) return fail(statement.error());
  std::vector<Bytes> names;
  for (;;) {
    auto found = state_->row(*statement, "bucket names");
    if (!found) return fail(found.error());
    if (!*found) break;
    names.push_back(columnBytes(*statement, 0));
  }
  return names;
}

Result<std::int64_t> HistoryWriteTx::ensureBucket(ByteView name) {
  auto id = bucketId(name);
  if (!id) return fail(id.error());
  if (*id) return **id;
  auto statement = state_->prepare(kInsertBucket);
  if (!statement) return fail(statement.error());
  if (auto bound = state_->bind(*statement, 1, name); !bound) return fail(bound.error());
  if (auto done = state_->run(*statement, "create bucket"); !done) return fail(done.error());
  const auto created = static_cast<std::int64_t>(sqlite3_last_insert_rowid(state_->db));
  state_->bucketIds.emplace(Bytes(name.begin(), name.end()), created);
  return created;
}

Result<void> HistoryWriteTx::createBucket(ByteView name) {
  auto id = ensureBucket(name);
  if (!id) return fail(id.error());
  return {};
}

Result<void> HistoryWriteTx::deleteBucket(ByteView name) {
  auto id = bucketId(name);
  if (!id) return fail(id.error());
  if (!*id) return {};
  state_->bucketIds.erase(state_->bucketIds.find(name));
  state_->sequences.erase(**id);
  for (Query query : {kDeleteBucketEntries, kDeleteBucket}) {
    auto statement = state_->prepare(query);
    if (!statement) return fail(statement.error());
    sqlite3_bind_int64(*statement, 1, **id);
    if (auto done = state_->run(*statement, "delete bucket"); !done) return fail(done.error());
  }
  return {};
}

Result<void> HistoryWriteTx::put(ByteView bucket, ByteView key, ByteView value) {
  auto id = ensureBucket(bucket);
  if (!id) return fail(id.error());
  auto statement = state_->prepare(kPut);
  if (!statement) return fail(statement.error());
  sqlite3_bind_int64(*statement, 1, *id);
  if (auto bound = state_->bind(*statement, 2, key); !bound) return fail(bound.error());
  if (auto bound = state_->bind(*statement, 3, value); !bound) return fail(bound.error());
  return state_->run(*statement, "put");
}

Result<void> HistoryWriteTx::remove(ByteView bucket, ByteView key) {
  auto id = bucketId(bucket);
  if (!id) return fail(id.error());
  if (!*id) return {};
  auto statement = state_->prepare(kRemove);
  if (!statement) return fail(statement.error());
  sqlite3_bind_int64(*statement, 1, **id);
  if (auto bound = state_->bind(*statement, 2, key); !bound) return fail(bound.error());
  return state_->run(*statement, "remove");
}

Result<std::uint64_t> HistoryWriteTx::nextSequence(ByteView bucket) {
  auto id = ensureBucket(bucket);
  if (!id) return fail(id.error());
  auto known = state_->sequences.find(*id);
  if (known == state_->sequences.end()) {
    auto read = state_->prepare(kReadSequence);
    if (!read) return fail(read.error());
    sqlite3_bind_int64(*read, 1, *id);
    auto found = state_->row(*read, "sequence");
    if (!found) return fail(found.error());
    if (!*found) return fail("history store: the bucket vanished");
    const auto current = static_cast<std::uint64_t>(sqlite3_column_int64(*read, 0));
    sqlite3_reset(*read);
    known = state_->sequences.emplace(*id, current).first;
  }
  const std::uint64_t sequence = known->second + 1;
  auto write = state_->prepare(kWriteSequence);
  if (!write) return fail(write.error());
  sqlite3_bind_int64(*write, 1, *id);
  sqlite3_bind_int64(*write, 2, static_cast<std::int64_t>(sequence));
  if (auto done = state_->run(*write, "sequence"); !done) return fail(done.error());
  if (sqlite3_changes(state_->db) != 1) return fail("history store: the bucket vanished");
  known->second = sequence;
  return sequence;
}

HistoryStore::HistoryStore(std::unique_ptr<HistoryStoreState> state) : state_(std::move(state)) {}

HistoryStore::~HistoryStore() { close(); }

void HistoryStore::close() {
  std::lock_guard lock(state_->mu);
  state_->closeAll();
}

Result<std::shared_ptr<HistoryStore>> HistoryStore::open(const std::filesystem::path& path,
                                                         std::chrono::milliseconds lockTimeout) {
  auto state = std::make_unique<HistoryStoreState>();
  // The lock is an flock on our own descriptor of the database file. SQLite's own locks are
  // POSIX record locks, which on Linux neither see nor disturb an flock, so they do not fight.
  state->lockFd = openFile(path, O_RDWR | O_CREAT, 0600);
  if (!state->lockFd.valid()) {
    return fail("history store: cannot open " + path.string() + ": " + std::strerror(errno));
  }
  // The mode applies to new files only; an older file with wider rights is narrowed.
  if (::fchmod(state->lockFd.get(), 0600) != 0) {
    return fail("history store: cannot restrict " + path.string() + ": " + std::strerror(errno));
  }
  if (auto locked = lockExclusive(Context::background().withTimeout(lockTimeout), state->lockFd.get(),
                                  std::chrono::milliseconds(10));
      !locked) {
    if (lockWaitEnded(locked.error())) return fail("history store: " + path.string() + " is in use by another process");
    return fail("history store: cannot lock " + path.string() + ": " + locked.error().text());
  }

  if (sqlite3_open_v2(path.c_str(), &state->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, historyvfs::name()) !=
      SQLITE_OK) {
    Error err = storeError(state->db, "open " + path.string());
    return fail(err);
  }
  sqlite3_extended_result_codes(state->db, 1);
  // Durability: write-ahead log with synchronous=NORMAL. A commit is in the log (in the
  // system's page cache) before COMMIT returns, so a committed transaction survives a crash of
  // the process; the log is synced at checkpoints, so a power loss can take the last commits
  // back but never leaves a damaged file (SQLite discards a torn log tail on the next open).
  // The history is a cache of what the server keeps, which makes that trade worth the fsync per
  // event that FULL would cost. The exclusive locking mode keeps the WAL index in process
  // memory (no -shm file), which is sound because we hold the file alone.
  for (const char* pragma : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                             "PRAGMA foreign_keys=OFF", "PRAGMA wal_autocheckpoint=8192", "PRAGMA cache_size=-8192", kSchema}) {
    if (auto done = state->exec(pragma); !done) return fail(Error::wrap("history store: " + path.string(), done.error()));
  }
  return std::shared_ptr<HistoryStore>(new HistoryStore(std::move(state)));
}

Result<void> HistoryStore::view(const std::function<Result<void>(HistoryReadTx&)>& fn) {
  std::lock_guard lock(state_->mu);
  if (!state_->db) return fail("history store: the file is closed");
  if (auto begun = state_->step(kBeginRead); !begun) return fail(begun.error());
  HistoryReadTx tx(*state_);
  Result<void> result = fn(tx);
  (void)state_->step(kCommit);  // a read transaction has nothing to keep
  return result;
}

Result<void> HistoryStore::update(const std::function<Result<void>(HistoryWriteTx&)>& fn) {
  std::lock_guard lock(state_->mu);
  if (!state_->db) return fail("history store: the file is closed");
  if (auto begun = state_->step(kBeginWrite); !begun) return fail(begun.error());
  HistoryWriteTx tx(*state_);
  Result<void> result = fn(tx);
  if (result) {
    auto committed = state_->step(kCommit);
    // Normally written out already, with the commit frame.
    if (committed && historyvfs::flushLog(state_->db) != SQLITE_OK) {
      committed = fail(storeError(state_->db, "write the log"));
    }
    if (committed) return {};
    result = fail(committed.error());
  }
  (void)state_->step(kRollback);
  state_->forgetCached();
  return result;
}

}  // namespace mervik
