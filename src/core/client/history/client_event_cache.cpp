// The Client's uses of its history: opening it for the active account, mirroring server events
// into it (and the one warning when they cannot be written), the page's reading of it while
// offline, and the files sign-out deletes.

#include <boost/json/object.hpp>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "core/client/client.hpp"
#include "core/client/history/event_cache.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/history/history_keys.hpp"
#include "core/client/history/history_page.hpp"

namespace mervik {

namespace {

constexpr const char* kHistoryWarning =
    R"({"type":"historyWarning","text":"Не удалось сохранить переписку на устройстве"})";

}  // namespace

Result<mervik::LocalHistory> Client::historyLocked(bool create) {
  const savedAccount* active = accounts_.activeRecord();
  if (accounts_.locked() || active == nullptr) return fail(errHistoryUnavailable);
  const ClientHistory::Account account{accounts_.store().Active, *active, [this](const savedAccount& record) {
                                         accountStore next = accounts_.store();
                                         next.Accounts[accounts_.store().Active] = record;
                                         return accounts_.saveLocked(next);
                                       }};
  return history_.openLocked(account, create);
}

void Client::cacheEvent(const std::shared_ptr<Connection>& conn, std::string_view type, std::string_view raw) {
  if (platform_.HistoryDir.empty() || !cachedEventType(type)) return;
  auto event = cacheableEvent(type, raw);
  if (!event) return;

  std::lock_guard lock(mu_);
  if (ws_ != conn) return;
  if (!history_.admitLocked(type, *event, accounts_.store().Active)) return;
  auto history = historyLocked(true);
  Result<void> written = history ? Result<void>{} : fail(history.error());
  if (history) {
    // A file of another server than the live connection's is left alone, without a warning.
    if (history->server != signalConfig_.URL) return;
    written = applyCachedEvent(*history, type, *event);
  }
  if (written || !history_.warnOnceLocked()) return;
  // The page's callback never runs under the client lock.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  loops_.push_back(Loop{std::thread([this, session = session_, finished] {
                          emit(session, kHistoryWarning);
                          finished->store(true);
                        }),
                        finished});
}

Result<boost::json::object> Client::LocalHistory(const std::string& session, const std::string& room,
                                         const std::string& before) {
  std::lock_guard lock(mu_);
  auto history = historyLocked(false);
  if (!history) return fail(errHistoryUnavailable);
  std::shared_ptr<FileSession> files = history->files;
  auto record = readLocalHistory(*history, LocalHistoryRequest{accounts_.store().Active, session, room, before},
                                 [files](const std::string& id) {
                                   return files && (files->cache().hasPlainAttachment(id) ||
                                                    files->cache().hasEncryptedAttachment(id));
                                 });
  if (!record) return fail(errHistoryUnavailable);
  return std::move(*record);
}

Client::LogoutPaths Client::logoutPathsLocked(const savedAccount& record) {
  LogoutPaths paths;
  // The attachment folder's name needs no key, so it is always known.
  if (auto folder = localAttachmentDirectoryLocked(accounts_.store().Active)) paths.attachmentDir = std::move(*folder);
  if (platform_.HistoryDir.empty()) return paths;
  const std::filesystem::path dir(platform_.HistoryDir);
  if (const auto& open = history_.current(); open && open->db) {
    paths.historyFile = open->path(dir, open->server, accounts_.store().Active);
    return paths;
  }
  // Without the open history the name is known only when the key is stored unwrapped; a
  // protected account's file stays on disk. A copy keeps a generated key out of the record.
  if (historyKeyProtected(record) || record.HistoryKey.empty() || !platform_.LoadConfig) return paths;
  savedAccount copy = record;
  auto key = unlockHistoryKey(accounts_.store().Active, "", copy);
  if (!key) return paths;
  auto config = platform_.LoadConfig();
  if (!config) return paths;
  mervik::LocalHistory probe = newLocalHistory(std::move(*key));
  paths.historyFile = probe.path(dir, config->URL, accounts_.store().Active);
  probe.wipe();
  return paths;
}

}  // namespace mervik
