#pragma once
// RecordStore in an SQLite database file (one WITHOUT ROWID table keyed by kind and id), so a
// devserver started with --data keeps its accounts, chats and files across restarts.

#include <filesystem>
#include <memory>
#include <mutex>

#include "devserver/store/record_store.hpp"

struct sqlite3;

namespace mervik::devserver {

class SqliteRecordStore final : public RecordStore {
 public:
  // Opens (creating when missing) the database; fails when it cannot be opened or is not a
  // devserver database of a known version.
  [[nodiscard]] static Result<std::unique_ptr<SqliteRecordStore>> open(const std::filesystem::path& file);
  ~SqliteRecordStore() override;
  SqliteRecordStore(const SqliteRecordStore&) = delete;
  SqliteRecordStore& operator=(const SqliteRecordStore&) = delete;

  [[nodiscard]] Result<void> apply(const std::vector<RecordWrite>& writes) override;
  [[nodiscard]] Result<std::vector<Record>> load(std::string_view kind) override;
  [[nodiscard]] Result<void> clear() override;

 private:
  explicit SqliteRecordStore(sqlite3* db) : db_(db) {}
  [[nodiscard]] Result<void> exec(const char* sql);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace mervik::devserver
