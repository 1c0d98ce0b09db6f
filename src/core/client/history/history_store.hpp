#pragma once
// HistoryStore: the single-file transactional key/value store behind the local history. Root
// buckets are named by raw bytes; inside a bucket keys are raw bytes ordered as unsigned bytes
// (memcmp order, shorter prefix first), and each bucket has its own sequence counter.
//
// Threads: one HistoryStore may be shared between threads; transactions are serialised by the
// store, so at most one runs at a time. A transaction object and its cursors belong to the
// thread that runs the transaction function and must not outlive it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <utility>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

struct HistoryStoreState;

// One key and its value, as a cursor yields them.
struct HistoryEntry {
  Bytes key;
  Bytes value;
};

// An ordered walk over one bucket. Every move answers the entry it lands on, or nullopt when
// there is none in that direction (the position is then unchanged).
class HistoryCursor {
 public:
  [[nodiscard]] Result<std::optional<HistoryEntry>> first();
  [[nodiscard]] Result<std::optional<HistoryEntry>> last();
  // The first entry whose key is >= `key`.
  [[nodiscard]] Result<std::optional<HistoryEntry>> seek(ByteView key);
  [[nodiscard]] Result<std::optional<HistoryEntry>> next();
  [[nodiscard]] Result<std::optional<HistoryEntry>> prev();

 private:
  friend class HistoryReadTx;
  HistoryCursor(HistoryStoreState& state, std::int64_t bucket) : state_(&state), bucket_(bucket) {}
  Result<std::optional<HistoryEntry>> land(Result<std::optional<HistoryEntry>> found);
  HistoryStoreState* state_;
  std::int64_t bucket_;
  std::optional<Bytes> position_;
};

// A read transaction: a consistent view of the store while it lasts.
class HistoryReadTx {
 public:
  // True when the root bucket `name` exists.
  [[nodiscard]] Result<bool> hasBucket(ByteView name);
  // The value under `key` in bucket `bucket`; nullopt when the bucket or the key is absent.
  [[nodiscard]] Result<std::optional<Bytes>> get(ByteView bucket, ByteView key);
  // A cursor over bucket `bucket`; nullopt when the bucket is absent.
  [[nodiscard]] Result<std::optional<HistoryCursor>> cursor(ByteView bucket);
  // The names of every root bucket, in byte order.
  [[nodiscard]] Result<std::vector<Bytes>> bucketNames();

 protected:
  friend class HistoryStore;
  explicit HistoryReadTx(HistoryStoreState& state) : state_(&state) {}
  // The bucket's row id, nullopt when absent.
  Result<std::optional<std::int64_t>> bucketId(ByteView name);
  HistoryStoreState* state_;
};

// The write transaction: reads see its own writes; everything commits together or not at all.
class HistoryWriteTx : public HistoryReadTx {
 public:
  // Creates bucket `name` unless it exists.
  [[nodiscard]] Result<void> createBucket(ByteView name);
  // Removes bucket `name` with all its keys; nothing when absent.
  [[nodiscard]] Result<void> deleteBucket(ByteView name);
  // Stores `value` under `key`, creating the bucket when needed.
  [[nodiscard]] Result<void> put(ByteView bucket, ByteView key, ByteView value);
  // Removes `key`; nothing when absent.
  [[nodiscard]] Result<void> remove(ByteView bucket, ByteView key);
  // The bucket's next sequence number (1, 2, …), creating the bucket when needed. The counter
  // only advances when the transaction commits.
  [[nodiscard]] Result<std::uint64_t> nextSequence(ByteView bucket);

 private:
  friend class HistoryStore;
  using HistoryReadTx::HistoryReadTx;
  Result<std::int64_t> ensureBucket(ByteView name);
};

class HistoryStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultLockTimeout{250};

  // Opens (creating with mode 0600 when missing) the store file at `path` and takes an exclusive
  // lock on it, retrying for `lockTimeout` while another process holds it. The folder must exist.
  [[nodiscard]] static Result<std::shared_ptr<HistoryStore>> open(const std::filesystem::path& path,
                                                                  std::chrono::milliseconds lockTimeout = kDefaultLockTimeout);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Runs `fn` in a read transaction; its error is returned as is. `fn` must not start another
  // transaction on this store (it would wait for itself).
  [[nodiscard]] Result<void> view(const std::function<Result<void>(HistoryReadTx&)>& fn);
  // Runs `fn` in the write transaction; commits when it succeeds, rolls back when it fails.
  [[nodiscard]] Result<void> update(const std::function<Result<void>(HistoryWriteTx&)>& fn);
  // Closes the file and releases the lock; later transactions fail. Idempotent.
  void close();

 private:
  explicit HistoryStore(std::unique_ptr<HistoryStoreState> state);
  std::unique_ptr<HistoryStoreState> state_;
};

}  // namespace mervik
