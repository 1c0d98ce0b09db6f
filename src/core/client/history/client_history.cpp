// The Client's side of the local history: when the history key is unlocked, when the file is
// opened, and when both are dropped.

#include <system_error>

#include "core/client/files/attachment_cache.hpp"
#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/history/history_keys.hpp"

namespace mervik {

Result<mervik::LocalHistory> Client::historyLocked(bool create) {
  if (platform_.HistoryDir.empty() || locked_ || ctx_.done()) return fail(errHistoryUnavailable);
  const std::string account = accounts_.Active;
  auto active = accounts_.Accounts.find(account);
  if (account.empty() || account == kLegacyAccountID || active == accounts_.Accounts.end()) {
    return fail(errHistoryUnavailable);
  }
  if (active->second.Expired || active->second.Token.empty()) return fail(errHistoryUnavailable);

  if (!history_) {
    if (!create && active->second.HistoryKey.empty()) return fail(errHistoryUnavailable);
    savedAccount record = active->second;
    auto key = unlockHistoryKey(account, "", record, settings_.historyPinIterations);
    if (!key) return fail(key.error());
    if (record.HistoryKey != active->second.HistoryKey) {
      // A new key is useless unless it is stored before anything is sealed with it.
      accountStore next = accounts_;
      next.Accounts[account] = record;
      if (auto saved = saveAccountsLocked(next); !saved) return fail(saved.error());  // key wiped with `key`
    }
    history_ = newLocalHistory(std::move(*key));
  }

  if (!history_->db) {
    if (!platform_.LoadConfig) return fail(errHistoryUnavailable);
    auto config = platform_.LoadConfig();
    if (!config) return fail(config.error());
    const std::filesystem::path dir(platform_.HistoryDir);
    const std::filesystem::path file = history_->path(dir, config->URL, account);
    std::error_code ec;
    if (create) {
      if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        if (ec) return fail("Не удалось создать папку локальной истории: " + ec.message());
      }
    } else if (!std::filesystem::exists(file, ec)) {
      return fail(errHistoryUnavailable);
    }
    auto db = HistoryStore::open(file, HistoryStore::kDefaultLockTimeout);
    if (!db) return fail(db.error());
    history_->db = std::move(*db);
    history_->server = config->URL;
    if (auto folder = attachmentDirectory(platform_.DataDir, config->URL, account)) {
      history_->files = FileSession::local(ctx_, std::move(*folder), platform_.CacheCipher, platform_.ProtectCacheKey);
    }
  }
  return *history_;
}

Result<std::optional<mervik::LocalHistory>> Client::prepareHistoryPINLocked(const std::string& account, std::string_view pin,
                                                                    savedAccount& record) {
  if (platform_.HistoryDir.empty()) return std::optional<mervik::LocalHistory>{};
  std::optional<mervik::LocalHistory> history = history_;
  if (!history) {
    auto key = unlockHistoryKey(account, "", record, settings_.historyPinIterations);
    if (!key) return fail(key.error());
    history = newLocalHistory(std::move(*key));
  }
  auto wrapped = wrapHistoryKey(account, pin, history->key->view(), settings_.historyPinIterations);
  if (!wrapped) return fail(wrapped.error());
  record.HistoryKey = std::move(*wrapped);
  return history;
}

void Client::closeHistoryLocked() {
  if (history_) {
    if (history_->files) history_->files->end();
    history_->wipe();
  }
  history_.reset();
  pendingProof_.clear();
  temporaryChat_.clear();
  historyWarned_ = false;
}

}  // namespace mervik

namespace mervik {

Client::LogoutPaths Client::logoutPathsLocked(const savedAccount& record) {
  LogoutPaths paths;
  // The attachment folder's name needs no key, so it is always known.
  if (auto folder = localAttachmentDirectoryLocked(accounts_.Active)) paths.attachmentDir = std::move(*folder);
  if (platform_.HistoryDir.empty()) return paths;
  const std::filesystem::path dir(platform_.HistoryDir);
  if (history_ && history_->db) {
    paths.historyFile = history_->path(dir, history_->server, accounts_.Active);
    return paths;
  }
  // Without the open history the name is known only when the key is stored unwrapped; a
  // protected account's file stays on disk. A copy keeps a generated key out of the record.
  if (historyKeyProtected(record) || record.HistoryKey.empty() || !platform_.LoadConfig) return paths;
  savedAccount copy = record;
  auto key = unlockHistoryKey(accounts_.Active, "", copy);
  if (!key) return paths;
  auto config = platform_.LoadConfig();
  if (!config) return paths;
  mervik::LocalHistory probe = newLocalHistory(std::move(*key));
  paths.historyFile = probe.path(dir, config->URL, accounts_.Active);
  probe.wipe();
  return paths;
}

}  // namespace mervik
