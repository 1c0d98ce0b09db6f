#include "core/client/history_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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
  kNextSequence,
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
    "UPDATE buckets SET sequence = sequence + 1 WHERE id = ?1 RETURNING sequence",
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

}  // namespace

struct HistoryStoreState {
  sqlite3* db = nullptr;
  int lockFd = -1;
  Statement statements[kQueryCount];
  std::mutex mu;  // one transaction at a time
  // Bucket ids by name, as committed or as the running transaction made them; cleared by a
  // rollback, which may take back ids handed out in it. Saves a lookup per put.
  std::map<Bytes, std::int64_t, BytesLess> bucketIds;

  ~HistoryStoreState() { closeAll(); }

  void closeAll() {
    bucketIds.clear();
    for (auto& statement : statements) statement.reset();
    if (db) sqlite3_close_v2(db);
    db = nullptr;
    if (lockFd >= 0) ::close(lockFd);  // releases the flock
    lockFd = -1;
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
  auto bump = state_->prepare(kNextSequence);
  if (!bump) return fail(bump.error());
  sqlite3_bind_int64(*bump, 1, *id);
  auto found = state_->row(*bump, "sequence");
  if (!found) return fail(found.error());
  if (!*found) return fail("history store: the bucket vanished");
  const auto sequence = static_cast<std::uint64_t>(sqlite3_column_int64(*bump, 0));
  // RETURNING hands the row out before the statement has finished: step it to the end.
  if (auto done = state_->run(*bump, "sequence"); !done) return fail(done.error());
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
  state->lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (state->lockFd < 0) {
    return fail("history store: cannot open " + path.string() + ": " + std::strerror(errno));
  }
  // The mode applies to new files only; an older file with wider rights is narrowed.
  if (::fchmod(state->lockFd, 0600) != 0) {
    return fail("history store: cannot restrict " + path.string() + ": " + std::strerror(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + lockTimeout;
  while (::flock(state->lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail("history store: cannot lock " + path.string() + ": " + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("history store: " + path.string() + " is in use by another process");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  if (sqlite3_open_v2(path.c_str(), &state->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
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
    if (auto committed = state_->step(kCommit); committed) return {};
    else result = fail(committed.error());
  }
  (void)state_->step(kRollback);
  state_->bucketIds.clear();
  return result;
}

}  // namespace mervik
