/*
 * Keeps records in a map ordered by kind and id, with one mutex held for a whole batch, so a load
 * sees all of a batch or nothing.
 */
#include "devserver/store/record_store.hpp"

namespace mervik::devserver {

Result<void> MemoryRecordStore::apply(const std::vector<RecordWrite>& writes) {
  std::lock_guard lock(mu_);
  for (const auto& w : writes) {
    auto key = std::make_pair(w.kind, w.id);
    if (w.json) {
      records_[key] = *w.json;
    } else {
      records_.erase(key);
    }
  }
  return {};
}

Result<std::vector<Record>> MemoryRecordStore::load(std::string_view kind) {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  // The empty id sorts before all others, so the scan starts at the kind's first record and stops
  // when the kind changes.
  for (auto it = records_.lower_bound({std::string(kind), std::string()}); it != records_.end() && it->first.first == kind;
       ++it) {
    out.push_back({it->first.first, it->first.second, it->second});
  }
  return out;
}

Result<void> MemoryRecordStore::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
  return {};
}

}  // namespace mervik::devserver
