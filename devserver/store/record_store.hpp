#pragma once
// Where the devserver keeps its state between restarts: JSON records grouped by kind ("account",
// "session", "user", "message", ...), each under an id. The live state is held in memory by its
// owners; they write the records they changed through apply() and read everything back with
// load() at start. MemoryRecordStore keeps nothing beyond the process; SqliteRecordStore keeps a
// database file.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace mervik::devserver {

struct Record {
  std::string kind;
  std::string id;
  std::string json;
};

// One change: json set = store (replacing), nullopt = remove.
struct RecordWrite {
  std::string kind;
  std::string id;
  std::optional<std::string> json;
};

// Thread-safe.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Applies all writes together (all or none), in order.
  [[nodiscard]] virtual Result<void> apply(const std::vector<RecordWrite>& writes) = 0;
  // Every record of `kind`, ordered by id.
  [[nodiscard]] virtual Result<std::vector<Record>> load(std::string_view kind) = 0;
  // Removes every record of every kind.
  [[nodiscard]] virtual Result<void> clear() = 0;
};

class MemoryRecordStore final : public RecordStore {
 public:
  [[nodiscard]] Result<void> apply(const std::vector<RecordWrite>& writes) override;
  [[nodiscard]] Result<std::vector<Record>> load(std::string_view kind) override;
  [[nodiscard]] Result<void> clear() override;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> records_;
};

// Collects the writes of one change so they reach the store together.
class RecordBatch {
 public:
  void put(std::string kind, std::string id, std::string json) {
    writes_.push_back({std::move(kind), std::move(id), std::move(json)});
  }
  void remove(std::string kind, std::string id) { writes_.push_back({std::move(kind), std::move(id), std::nullopt}); }
  bool empty() const { return writes_.empty(); }
  const std::vector<RecordWrite>& writes() const { return writes_; }
  void clear() { writes_.clear(); }

 private:
  std::vector<RecordWrite> writes_;
};

}  // namespace mervik::devserver
