// When the history key is unlocked, when the file is opened, and when both are dropped.

#include "core/client/history/client_history.hpp"

#include <system_error>

#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/history/event_cache.hpp"
#include "core/client/history/history_keys.hpp"

namespace mervik {

ClientHistory::ClientHistory(const Platform& platform, std::uint32_t pinIterations, const Context& ctx)
    : platform_(platform), pinIterations_(pinIterations), ctx_(ctx) {}

// Works in two stages that are each skipped once done: unlocking the key, then opening the file.
// If the second stage fails, history_ keeps the key and the next call retries from the file.
Result<LocalHistory> ClientHistory::openLocked(const Account& account, bool create) {
  if (platform_.HistoryDir.empty() || ctx_.done()) return fail(errHistoryUnavailable);
  if (account.id.empty() || account.id == kLegacyAccountID) return fail(errHistoryUnavailable);
  if (account.record.Expired || account.record.Token.empty()) return fail(errHistoryUnavailable);

  if (!history_) {
    // Reading must not create a key: an account without one has no history to show.
    if (!create && account.record.HistoryKey.empty()) return fail(errHistoryUnavailable);
    // unlockHistoryKey may put a generated key into the record it is given, so it works on a copy;
    // comparing the copy with the original afterwards shows whether anything has to be saved.
    savedAccount record = account.record;
    auto key = unlockHistoryKey(account.id, "", record, pinIterations_);
    if (!key) return fail(key.error());
    if (record.HistoryKey != account.record.HistoryKey) {
      // A new key is useless unless it is stored before anything is sealed with it.
      if (auto saved = account.save(record); !saved) return fail(saved.error());  // key wiped with `key`
    }
    history_ = newLocalHistory(std::move(*key));
  }

  if (!history_->db) {
    if (!platform_.LoadConfig) return fail(errHistoryUnavailable);
    auto config = platform_.LoadConfig();
    if (!config) return fail(config.error());
    const std::filesystem::path dir(platform_.HistoryDir);
    const std::filesystem::path file = history_->path(dir, config->URL, account.id);
    std::error_code ec;
    if (create) {
      if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        // Only a directory made here gets owner-only permissions; an existing one keeps its own.
        if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        if (ec) return fail("Не удалось создать папку локальной истории: " + ec.message());
      }
    } else if (!std::filesystem::exists(file, ec)) {
      return fail(errHistoryUnavailable);
    }
    auto db = HistoryStore::open(file, HistoryStore::kDefaultLockTimeout);
    if (!db) return fail(db.error());
    history_->db = std::move(*db);
    // Remembered so that Client::cacheEvent can tell whether this file belongs to the server of
    // the live connection.
    history_->server = config->URL;
    // A missing attachment folder is not an error: the history opens with `files` unset.
    if (auto folder = attachmentDirectory(platform_.DataDir, config->URL, account.id)) {
      history_->files = FileSession::local(ctx_, std::move(*folder), platform_.CacheCipher, platform_.ProtectCacheKey);
    }
  }
  return *history_;
}

// Leaves history_ alone, so a refused PIN change needs no rollback there. The caller then passes
// the result to installLocked or to discardLocked.
Result<std::optional<LocalHistory>> ClientHistory::preparePINLocked(const std::string& account, std::string_view pin,
                                                                    savedAccount& record) {
  if (platform_.HistoryDir.empty()) return std::optional<LocalHistory>{};
  std::optional<LocalHistory> history = history_;
  if (!history) {
    auto key = unlockHistoryKey(account, "", record, pinIterations_);
    if (!key) return fail(key.error());
    history = newLocalHistory(std::move(*key));
  }
  auto wrapped = wrapHistoryKey(account, pin, history->key->view(), pinIterations_);
  if (!wrapped) return fail(wrapped.error());
  record.HistoryKey = std::move(*wrapped);
  return history;
}

void ClientHistory::installLocked(std::optional<LocalHistory> prepared) {
  if (prepared) history_ = std::move(*prepared);
}

void ClientHistory::discardLocked(std::optional<LocalHistory>& prepared) const {
  // A history copied from the open one holds the same key object, and wiping it would leave the
  // open history without a usable key.
  if (prepared && (!history_ || prepared->key != history_->key)) prepared->wipe();
}

void ClientHistory::closeLocked() {
  if (history_) {
    // The file session is ended while the history still holds it, before the key is wiped.
    if (history_->files) history_->files->end();
    history_->wipe();
  }
  history_.reset();
  pendingProof_.clear();
  temporaryChat_.clear();
  warned_ = false;
}

void ClientHistory::unlockOfflineLocked(std::optional<SecretBytes> key, std::string pendingProof) {
  // Closing comes first because it also clears pendingProof_; called after the assignment, it
  // would erase the new proof.
  closeLocked();
  if (key) history_ = newLocalHistory(std::move(*key));
  pendingProof_ = std::move(pendingProof);
}

bool ClientHistory::admitLocked(std::string_view type, const boost::json::object& event,
                                std::string_view activeAccount) {
  return admitCachedEvent(type, event, activeAccount, temporaryChat_);
}

bool ClientHistory::warnOnceLocked() {
  // Stays set until closeLocked, so later failed writes of the same history are silent.
  if (warned_) return false;
  warned_ = true;
  return true;
}

}  // namespace mervik
