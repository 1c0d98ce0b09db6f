// history_store: committed single-message write transactions per second through HistoryStore
// (sealed 1 KiB values, as the event cache writes them) next to raw SQLite inserts on a file
// with the same durability settings through the same file layer the store opens its file with
// (and, for reference, through SQLite's default layer), and the time of a 50-key reverse page
// read in a bucket of 100,000 keys.
//
// Usage: history_store [folder]   (default: a fresh folder under /tmp, removed at the end)

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "machine.hpp"
#include "core/client/history/history_keys.hpp"
#include "core/client/history/history_store.hpp"
#include "util/random.hpp"

using namespace mervik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWrites = 3000;
constexpr int kBucketKeys = 100'000;
constexpr int kPage = 50;
constexpr int kPageReads = 200;

Bytes messageKey(std::uint64_t time, std::uint64_t sequence) {
  Bytes key(17);
  key[0] = 'm';
  for (int i = 0; i < 8; ++i) {
    key[1 + i] = static_cast<std::uint8_t>(time >> (56 - 8 * i));
    key[9 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  }
  return key;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool check(const Result<void>& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
  return r.has_value();
}

// The file layer the store registers when it opens its first file (its log writes gathered per
// commit, write-back started early).
constexpr const char* kStoreLayer = "mervik-history";

// Raw SQLite: one autocommitted INSERT per transaction, WAL + synchronous=NORMAL (the store's own
// durability setting), exclusive lock, and the store's checkpoint interval and page cache, on
// the file layer `vfs` (nullptr: SQLite's default).
double rawInsertRate(const std::filesystem::path& path, const Bytes& value, const char* vfs) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) != SQLITE_OK) {
    std::fprintf(stderr, "raw open: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 0;
  }
  char* error = nullptr;
  if (sqlite3_exec(db,
                   "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                   "PRAGMA wal_autocheckpoint=8192; PRAGMA cache_size=-8192;"
                   "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;",
                   nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "raw set-up: %s\n", error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    return 0;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES (?1, ?2)", -1, &insert, nullptr);
  const auto start = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    const Bytes key = messageKey(1'700'000'000'000'000'000ULL + i, i + 1);
    sqlite3_bind_blob(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "raw insert: %s\n", sqlite3_errmsg(db));
      sqlite3_finalize(insert);
      sqlite3_close(db);
      return 0;
    }
    sqlite3_reset(insert);
  }
  const double rate = kWrites / seconds(Clock::now() - start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  bench::printMachine();
  std::filesystem::path dir;
  bool removeDir = false;
  if (argc > 1) {
    dir = argv[1];
  } else {
    char pattern[] = "/tmp/history_store_bench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    dir = pattern;
    removeDir = true;
  }

  const HistoryBox box = historyBox(randomBytes(32));
  const Bytes plain(1024, 'x');
  auto opened = HistoryStore::open(dir / "store.db");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  auto store = *opened;
  const Bytes bucket = randomBytes(32);

  auto start = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    const bool ok = check(store->update([&](HistoryWriteTx& tx) -> Result<void> {
      auto sequence = tx.nextSequence(bucket);
      if (!sequence) return fail(sequence.error());
      const Bytes key = messageKey(1'700'000'000'000'000'000ULL + i, *sequence);
      return tx.put(bucket, key, box.seal(plain, key));
    }), "put");
    if (!ok) return 1;
  }
  const double storeRate = kWrites / seconds(Clock::now() - start);
  if (!sqlite3_vfs_find(kStoreLayer)) {
    std::fprintf(stderr, "the store's file layer \"%s\" is not registered\n", kStoreLayer);
    return 1;
  }
  const Bytes rawValue = box.seal(plain, messageKey(0, 0));
  const double rawRate = rawInsertRate(dir / "raw.db", rawValue, kStoreLayer);
  const double defaultRate = rawInsertRate(dir / "raw-default.db", rawValue, nullptr);
  if (rawRate <= 0 || defaultRate <= 0) return 1;

  // Fill a second bucket to 100,000 keys in one transaction, then read pages from the end.
  const Bytes big = randomBytes(32);
  if (!check(store->update([&](HistoryWriteTx& tx) -> Result<void> {
        for (int i = 0; i < kBucketKeys; ++i) {
          const Bytes key = messageKey(1'700'000'000'000'000'000ULL + i, i + 1);
          if (auto put = tx.put(big, key, box.seal(plain, key)); !put) return put;
        }
        return {};
      }), "fill")) {
    return 1;
  }
  std::vector<double> pageMs;
  for (int round = 0; round < kPageReads; ++round) {
    start = Clock::now();
    int read = 0;
    const bool ok = check(store->view([&](HistoryReadTx& tx) -> Result<void> {
      auto cursor = tx.cursor(big);
      if (!cursor || !*cursor) return fail("no bucket");
      auto entry = (*cursor)->seek(toBytes("n"));  // just past the newest message
      if (entry && !*entry) entry = (*cursor)->last();
      for (; entry && *entry && read < kPage; entry = (*cursor)->prev()) {
        auto value = box.open((*entry)->value, (*entry)->key);
        if (!value) return fail(value.error());
        ++read;
      }
      return {};
    }), "page");
    if (!ok || read != kPage) return 1;
    pageMs.push_back(seconds(Clock::now() - start) * 1000);
  }
  std::sort(pageMs.begin(), pageMs.end());

  std::printf("history store puts:   %8.0f committed transactions/s (sealed 1 KiB values)\n", storeRate);
  std::printf("raw SQLite inserts:   %8.0f committed transactions/s (same durability, the store's file layer)\n",
              rawRate);
  std::printf("store / raw:          %8.1f %%\n", 100 * storeRate / rawRate);
  std::printf("raw, default layer:   %8.0f committed transactions/s (SQLite's own file layer, for reference)\n",
              defaultRate);
  std::printf("50-key reverse page:  %8.3f ms median, %.3f ms worst (bucket of %d keys)\n", pageMs[pageMs.size() / 2],
              pageMs.back(), kBucketKeys);

  store->close();
  if (removeDir) std::filesystem::remove_all(dir);
  return 0;
}
