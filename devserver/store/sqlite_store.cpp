/*
 * Keeps records in one SQLite table keyed by kind and id. Opening the file sets the journal mode,
 * checks the schema version and creates the table if needed. A batch of writes runs as one
 * transaction, rolled back when a write fails. The mutex keeps loads and clears on the shared
 * connection from falling inside another thread's transaction.
 */
#include "devserver/store/sqlite_store.hpp"

#include <sqlite3.h>

namespace mervik::devserver {

namespace {

constexpr int kSchemaVersion = 1;

Error sqliteError(sqlite3* db, std::string_view what) {
  // SQLite leaves the handle null when it cannot allocate it, and then there is no message to
  // read.
  return Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A prepared statement that finalises itself.
class Statement {
 public:
  // A failed prepare leaves stmt_ null, so callers test the object before using it; finalizing
  // null is harmless.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  void bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need not outlive the
    // call.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string column(sqlite3_stmt* stmt, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  // The text is fetched before its length, as SQLite advises, because the fetch may convert the
  // value. Using the length keeps embedded zero bytes.
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
}

}  // namespace

Result<std::unique_ptr<SqliteRecordStore>> SqliteRecordStore::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    Error err = sqliteError(db, "cannot open " + file.string());
    // SQLite usually returns a handle even when opening fails, and it must be closed.
    sqlite3_close(db);
    return fail(err);
  }
  // From here the store owns the handle, so the early returns below close it.
  std::unique_ptr<SqliteRecordStore> store(new SqliteRecordStore(db));
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (auto r = store->exec(sql); !r) return fail(r.error());
  }
  int version = 0;
  {
    Statement stmt(db, "PRAGMA user_version");
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return fail(sqliteError(db, "cannot read " + file.string()));
    version = sqlite3_column_int(stmt.get(), 0);
  }
  // Checked before the table is touched, so a file with a higher version is left without schema
  // changes.
  if (version > kSchemaVersion) return fail(file.string() + " was written by a newer devserver");
  if (auto r = store->exec("CREATE TABLE IF NOT EXISTS records (kind TEXT NOT NULL, id TEXT NOT NULL, json TEXT NOT NULL,"
                           " PRIMARY KEY (kind, id)) WITHOUT ROWID");
      !r) {
    return fail(r.error());
  }
  if (auto r = store->exec("PRAGMA user_version = 1"); !r) return fail(r.error());
  return store;
}

SqliteRecordStore::~SqliteRecordStore() { sqlite3_close(db_); }

Result<void> SqliteRecordStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    return fail(std::string("database: ") + text);
  }
  return {};
}

Result<void> SqliteRecordStore::apply(const std::vector<RecordWrite>& writes) {
  if (writes.empty()) return {};
  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock at the start, so a competing writer is met here and not halfway
  // through the batch.
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
  Statement put(db_, "INSERT OR REPLACE INTO records (kind, id, json) VALUES (?1, ?2, ?3)");
  Statement remove(db_, "DELETE FROM records WHERE kind = ?1 AND id = ?2");
  if (!put || !remove) {
    // The message is copied before ROLLBACK, which would replace it.
    Error err = sqliteError(db_, "database");
    (void)exec("ROLLBACK");
    return fail(err);
  }
  for (const auto& w : writes) {
    Statement& stmt = w.json ? put : remove;
    // Both statements are reused across the batch, and a stepped statement must be reset before it
    // can be bound again.
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    stmt.bind(1, w.kind);
    stmt.bind(2, w.id);
    if (w.json) stmt.bind(3, *w.json);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
      Error err = sqliteError(db_, "database write");
      (void)exec("ROLLBACK");
      return fail(err);
    }
  }
  return exec("COMMIT");
}

Result<std::vector<Record>> SqliteRecordStore::load(std::string_view kind) {
  std::lock_guard lock(mu_);
  Statement stmt(db_, "SELECT id, json FROM records WHERE kind = ?1 ORDER BY id");
  if (!stmt) return fail(sqliteError(db_, "database"));
  stmt.bind(1, kind);
  std::vector<Record> out;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) out.push_back({std::string(kind), column(stmt.get(), 0), column(stmt.get(), 1)});
  // A loop ended by an error is reported instead of returning the rows read so far as if complete.
  if (rc != SQLITE_DONE) return fail(sqliteError(db_, "database read"));
  return out;
}

Result<void> SqliteRecordStore::clear() {
  std::lock_guard lock(mu_);
  return exec("DELETE FROM records");
}

}  // namespace mervik::devserver
