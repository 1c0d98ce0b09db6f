// The Client's side of the event cache: which server events reach the local history, the one
// warning when they cannot, and the page's reading of it while offline.

#include <boost/json/object.hpp>

#include <atomic>
#include <memory>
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

void Client::cacheEvent(const std::shared_ptr<Connection>& conn, std::string_view type, std::string_view raw) {
  if (platform_.HistoryDir.empty() || !cachedEventType(type)) return;
  auto event = cacheableEvent(type, raw);
  if (!event) return;

  std::lock_guard lock(mu_);
  if (ws_ != conn) return;
  if (!admitCachedEvent(type, *event, accounts_.Active, temporaryChat_)) return;
  auto history = historyLocked(true);
  Result<void> written = history ? Result<void>{} : fail(history.error());
  if (history) {
    // A file of another server than the live connection's is left alone, without a warning.
    if (history->server != signalConfig_.URL) return;
    written = applyCachedEvent(*history, type, *event);
  }
  if (written || historyWarned_) return;
  historyWarned_ = true;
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
  auto record = readLocalHistory(*history, LocalHistoryRequest{accounts_.Active, session, room, before},
                                 [files](const std::string& id) {
                                   return files && (files->cache().hasPlainAttachment(id) ||
                                                    files->cache().hasEncryptedAttachment(id));
                                 });
  if (!record) return fail(errHistoryUnavailable);
  return std::move(*record);
}

}  // namespace mervik
