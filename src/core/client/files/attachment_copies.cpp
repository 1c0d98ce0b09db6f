/*
 * Keeps attachments of recent messages in the open chat present on this device, and serves this
 * device's copies to others. Chat events passed to handle update entries_ under mu_ and wake the
 * worker in run, which takes due entries one by one, looks for a local copy and otherwise restores
 * the file or asks the server about it. Requests from other devices are answered directly or by a
 * bounded number of upload threads counted under shareMu_. The worker releases mu_ before file or
 * network work and stores the resulting status only if the entry is still followed.
 */
#include "core/client/files/attachment_copies.hpp"

#include <algorithm>
#include <shared_mutex>

#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/attachment_dir_lock.hpp"
#include "core/client/files/attachment_writer.hpp"
#include "core/client/files/file_session.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

// Chat events nest messages a few levels deep; anything far deeper is not a chat event.
constexpr JsonLimits kChatEventLimits{.maxDepth = 4096};

// Followed by the request's identifier when a copy is uploaded, but by the file's identifier when
// one is checked or restored.
constexpr std::string_view kCopiesPath = "copies/";

// The attachment of a message summary ("attachment"), when it is one the exchange can move.
std::optional<File> copyFileOf(const boost::json::object& message) {
  const boost::json::value* attachment = findMemberFold(message, "attachment");
  if (attachment == nullptr || !attachment->is_object()) return std::nullopt;
  auto file = File::fromJson(*attachment);
  if (!file || !validCopyFile(*file)) return std::nullopt;
  return std::move(*file);
}

// A restore cut off by the session's end, or one whose bytes fail the checks, reads as a
// download would.
Error restoreError(const Error& err) {
  if (is(err, errAttachmentSizeChanged) || is(err, errCorruptAttachmentCopy)) return errCorruptDownload;
  if (is(err, errCanceled) || is(err, errDeadlineExceeded)) return errFileBufferUnreachable;
  return err;
}

}  // namespace

bool validCopyFile(const File& file) {
  // The identifier ends up in file names and request paths, so it is checked before use. An empty
  // file is valid.
  return isAttachmentId(file.ID) && file.Size >= 0 && file.Size <= kMaxBufferFileSize;
}

AttachmentCopies::AttachmentCopies(std::shared_ptr<FileSession> session, CopyAnswerFn respond, bool checkAvailability,
                                   AttachmentCopiesOptions options)
    : s_(std::move(session)),
      respond_(std::move(respond)),
      checkAvailability_(checkAvailability),
      options_(std::move(options)) {}

AttachmentCopies::~AttachmentCopies() {
  // The share threads use this object, so it cannot go away until every one of them has been
  // joined.
  std::lock_guard lock(shareMu_);
  reapSharesLocked(true);
}

// --- following the open chat

bool AttachmentCopies::handle(std::string_view type, std::string_view self, std::string_view chatRoom,
                              std::string_view raw) {
  if (type == "attachmentCopyWanted") {
    answerRequest(raw);
    return true;
  }
  if (type == "state") {
    followState(self, chatRoom);
  } else if (type == "history" || type == "message" || type == "messageDeleted") {
    followChat(type, raw);
  }
  return false;
}

void AttachmentCopies::followState(std::string_view self, std::string_view chatRoom) {
  std::lock_guard lock(mu_);
  self_ = std::string(self);
  if (chatRoom != room_) {
    room_ = std::string(chatRoom);
    forgetLocked();
  }
}

void AttachmentCopies::followChat(std::string_view type, std::string_view raw) {
  auto parsed = parseJson(raw, kChatEventLimits);
  if (!parsed || !parsed->is_object()) return;
  const boost::json::object& event = parsed->get_object();
  const std::string_view room = memberString(event, "room").value_or("");
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (room.empty() || room != room_) return;
    if (type == "messageDeleted") {
      const std::string id(memberString(event, "messageId").value_or(""));
      entries_.erase(id);
      std::erase(history_, id);
      return;
    }
    if (type == "history") forgetLocked();
    if (const auto* older = memberObject(event, "olderMessage")) registerLocked(*older, Registration::Older);
    if (type == "history") {
      if (const auto* messages = memberArray(event, "messages")) {
        for (const auto& m : *messages) {
          if (m.is_object()) registerLocked(m.get_object(), Registration::Page);
        }
      }
    } else if (const auto* message = memberObject(event, "message")) {
      registerLocked(*message, Registration::NewMessage);
    }
    wake = !entries_.empty();
  }
  if (wake) signalWake();
}

void AttachmentCopies::registerLocked(const boost::json::object& message, Registration how) {
  const std::string id(memberString(message, "id").value_or(""));
  if (id.empty()) return;
  // A message known only as Older gets an entry but no place in history_, so it neither pushes out
  // a recent message nor is dropped by the trimming below.
  if (how != Registration::Older) {
    // A message seen again (a page sent twice) keeps one place: the newest.
    std::erase(history_, id);
    history_.push_back(id);
    // The oldest message gives up its place together with its entry. Messages without an
    // attachment take places too, so the limit counts messages, not files.
    while (history_.size() > kFollowedMessages) {
      entries_.erase(history_.front());
      history_.pop_front();
    }
  }
  auto file = copyFileOf(message);
  if (!file) return;
  auto entry = std::make_shared<HistoryCopy>();
  entry->file = std::move(*file);
  // The user's own new message: this device has just sent the file and caches it itself.
  if (how == Registration::NewMessage && !self_.empty() && memberString(message, "author").value_or("") == self_) {
    entry->retry = options_.now() + options_.retryDelay;
  }
  entries_[id] = std::move(entry);
}

void AttachmentCopies::forgetLocked() {
  entries_.clear();
  history_.clear();
}

void AttachmentCopies::signalWake() {
  // The flag, not just the notification, carries the signal: a wake sent while the worker is busy
  // is seen by the predicate at its next wait.
  std::lock_guard lock(wakeMu_);
  wake_ = true;
  wakeCv_.notify_all();
}

// --- answering other devices

void AttachmentCopies::answerRequest(std::string_view raw) {
  auto parsed = parseJson(raw, kChatEventLimits);
  if (!parsed || !parsed->is_object()) return;
  const boost::json::object& event = parsed->get_object();
  const std::string to(memberString(event, "To").value_or(""));
  const std::string request(memberString(event, "Request").value_or(""));
  if (!isAttachmentId(to) || !isAttachmentId(request)) return;
  const boost::json::value* attachment = findMemberFold(event, "Attachment");
  if (attachment == nullptr || !attachment->is_object()) return;
  auto file = File::fromJson(*attachment);
  if (!file || !validCopyFile(*file)) return;

  if (memberBool(event, "CheckOnly").value_or(false)) {
    respond_(hasAttachmentCopy(*file) ? kCopyAvailableAnswer : kCopyDeclineAnswer, to, request);
    return;
  }
  startShare(to, request, std::move(*file));
}

void AttachmentCopies::startShare(std::string to, std::string request, File file) {
  {
    std::lock_guard lock(shareMu_);
    reapSharesLocked(false);
    if (sharing_ < kMaxShares) {
      ++sharing_;
      auto finished = std::make_shared<bool>(false);
      shares_.push_back(Share{std::thread([this, to, request, file = std::move(file), finished] {
                                if (!share(to, request, file)) respond_(kCopyDeclineAnswer, to, request);
                                // This lock waits until startShare has released shareMu_, so the
                                // Share is already in shares_ when it is marked finished. The
                                // count and the flag change together.
                                std::lock_guard done(shareMu_);
                                --sharing_;
                                *finished = true;
                              }),
                              finished});
      return;
    }
  }
  respond_(kCopyDeclineAnswer, to, request);
}

// Entered and left with shareMu_ held, but released around each join, so callers must check
// sharing_ after this call, not before. The search restarts each time because shares_ may have
// changed meanwhile.
void AttachmentCopies::reapSharesLocked(bool all) {
  for (;;) {
    auto it = std::find_if(shares_.begin(), shares_.end(), [&](const Share& s) { return all || *s.finished; });
    if (it == shares_.end()) return;
    // The thread is moved out and its record erased while the lock is held, so two reapers cannot
    // join the same thread.
    std::thread thread = std::move(it->thread);
    shares_.erase(it);
    // A running share takes shareMu_ to finish: let it.
    shareMu_.unlock();
    if (thread.joinable()) thread.join();
    shareMu_.lock();
  }
}

bool AttachmentCopies::share(const std::string& to, const std::string& request, const File& file) {
  auto bytes = copyPayload(file);
  if (!bytes || !validAttachmentCopy(*bytes, file)) return false;
  auto sent = s_->request(nullptr, "PUT", std::string(kCopiesPath) + request, {{"to", to}}, ByteView(*bytes));
  return static_cast<bool>(sent);
}

Result<Bytes> AttachmentCopies::copyPayload(const File& file) {
  // The lock covers only reading the bytes into memory; it is released on return, before the
  // upload.
  std::shared_lock dirLock(attachmentDirLock());
  const AttachmentCache& cache = s_->cache();
  if (file.Kind == kKindVoice) {
    if (auto moved = cache.migrateCachedVoice(file); !moved) return fail(moved.error());
  }
  auto plain = cache.open(file.ID);
  if (!plain) return fail(plain.error());
  if (*plain) return readAttachment((*plain)->reader(), file.Size);
  return cache.readEncryptedAttachment(file.ID);
}

bool AttachmentCopies::hasAttachmentCopy(const File& file) {
  std::shared_lock dirLock(attachmentDirLock());
  const AttachmentCache& cache = s_->cache();
  // A voice message under its old name still counts once it has its voice name.
  if (file.Kind == kKindVoice) (void)cache.migrateCachedVoice(file);
  auto plain = cache.open(file.ID);
  if (plain && *plain && (*plain)->size() == file.Size) return true;
  // The encrypted copy is judged by length alone, without key or decryption. With the 46 extra
  // bytes mentioned in readEncryptedAttachment, a 1000-byte file needs exactly 1046 bytes on disk.
  return cachedAttachmentSize(cache.encryptedPath(file.ID),
                              file.Size + static_cast<std::int64_t>(kEncryptedAttachmentOverhead));
}

// --- the worker

void AttachmentCopies::run() {
  const Context& ctx = s_->context();
  while (!ctx.done()) {
    {
      std::unique_lock lock(wakeMu_);
      const auto until = std::chrono::steady_clock::now() + options_.wakeInterval;
      ctx.waitUntil(wakeCv_, lock, until, [&] { return wake_; });
      // Cleared before the evaluation, so a signal arriving during it starts another pass right
      // after.
      wake_ = false;
    }
    if (ctx.done()) break;
    evaluateDue();
  }
  std::lock_guard lock(shareMu_);
  reapSharesLocked(true);
}

void AttachmentCopies::evaluateDue() {
  for (;;) {
    if (s_->context().done()) return;
    std::shared_ptr<HistoryCopy> entry;
    File file;
    std::string room;
    std::string previous;
    bool manual = false;
    {
      std::lock_guard lock(mu_);
      const auto now = options_.now();
      for (const auto& [id, candidate] : entries_) {
        // A user's request goes ahead of entries that are merely due, so the search ends at the
        // first one found.
        if (candidate->manual) {
          entry = candidate;
          break;
        }
        if (!entry && candidate->retry <= now) entry = candidate;
      }
      if (!entry) return;
      file = entry->file;
      room = room_;
      previous = entry->status;
      manual = entry->manual;
      // Cleared before the work starts, so a resume arriving meanwhile is kept for the next round.
      // Moving retry forward takes the entry out of the due set, which lets the outer loop end.
      entry->manual = false;
      entry->retry = now + options_.retryDelay;
    }

    std::string status = updateCopy(room, manual, previous, file);

    bool changed = false;
    {
      std::lock_guard lock(mu_);
      bool current = false;
      // Pointer identity tells whether the entry is still followed. After a deletion, a room
      // change or resetLocalCopies the object is gone from entries_ and the result is discarded.
      for (const auto& [id, candidate] : entries_) current = current || candidate == entry;
      if (current) {
        entry->status = status;
        changed = status != previous;
      }
    }
    if (changed) s_->report(FileEvent{"attachmentCopyStatus", file.ID, room, status, std::nullopt});
  }
}

std::string AttachmentCopies::updateCopy(const std::string& room, bool manual, const std::string& previous,
                                         const File& file) {
  if (hasAttachmentCopy(file)) return std::string(kCopyLocal);
  // A copy that was local but is no longer found starts over as checking; other earlier statuses
  // are kept until something better is known.
  std::string status = previous == kCopyLocal ? std::string(kCopyChecking) : previous;
  if (s_->transfers().running(file.ID)) return status;
  const bool paused = s_->transfers().paused(file.ID);
  // Without a user's request, large files and paused transfers are only asked about, not
  // downloaded. A manual request overrides both.
  if (!manual && (file.Size > kAutomaticCopyBytes || paused)) return checkCopy(room, file.ID, paused, status);

  auto restored = restore(room, file);
  if (restored) return std::string(kCopyLocal);
  const Error& err = restored.error();
  if (is(err, errDownloadCanceled)) return std::string(kCopyPaused);
  if (is(err, errFileGone)) return std::string(kCopyUnavailable);
  // Automatic attempts fail silently and are tried again after the retry delay; only a user's own
  // request reports an error, unless a busy transfer was the reason.
  if (manual && !is(err, errTransferBusy)) s_->report(FileEvent{"attachmentError", err.text(), "", "", std::nullopt});
  return status;
}

std::string AttachmentCopies::checkCopy(const std::string& room, const std::string& id, bool paused,
                                        const std::string& status) {
  auto otherwise = [&] { return std::string(paused ? kCopyPaused : kCopyAvailable); };
  if (checkAvailability_) {
    auto answer = s_->request(nullptr, "HEAD", std::string(kCopiesPath) + id, {{"room", room}});
    // Only errFileGone settles the matter; another failure says nothing about the copy, so the
    // earlier status stays.
    if (!answer) return is(answer.error(), errFileGone) ? std::string(kCopyUnavailable) : status;
    // 202: the server is still asking the other devices; judge as without checks.
    if (answer->status != 202) return otherwise();
  }
  // Reached without a definite answer, so an earlier unavailable result stands, while checking,
  // for example, becomes available, or paused if the transfer is paused.
  if (status == kCopyUnavailable) return status;
  return otherwise();
}

Result<void> AttachmentCopies::restore(const std::string& room, const File& file) {
  // Held for the whole download, so pruning reports busy instead of running beside it.
  std::shared_lock dirLock(attachmentDirLock());
  auto transfer = s_->transfers().start("", file);
  if (!transfer) return fail(transfer.error());
  auto result = [&]() -> Result<void> {
    auto writer = AttachmentWriter::start(s_->cache(), file, (*transfer)->ctx);
    if (!writer) return fail(restoreError(writer.error()));
    auto sink = [&](ByteView chunk) -> Result<void> { return writer->write(chunk); };
    auto response =
        s_->request(*transfer, "GET", std::string(kCopiesPath) + file.ID, {{"room", room}}, std::nullopt, sink);
    if (!response) return fail(restoreError(response.error()));
    if (auto committed = writer->commit(); !committed) return fail(restoreError(committed.error()));
    return {};
  }();
  if (result) s_->report(FileEvent{"attachmentUpdated", file.ID, "", "", std::nullopt});
  // finish runs after success and failure alike. A stop takes precedence over the result, so
  // updateCopy shows the copy as paused and not as a failed download.
  const bool stopped = s_->transfers().finish(*transfer);
  s_->signalInbox();
  if (stopped) return fail(errDownloadCanceled);
  return result;
}

// --- the user's requests

void AttachmentCopies::resume(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    for (auto& [messageId, entry] : entries_) {
      // Several messages may carry the same file; marking one entry is enough, because the
      // restored copy serves them all.
      if (entry->file.ID == id && entry->status != kCopyLocal) {
        entry->manual = true;
        break;
      }
    }
  }
  signalWake();
}

void AttachmentCopies::resetLocalCopies() {
  {
    std::lock_guard lock(mu_);
    for (auto& [messageId, entry] : entries_) {
      // Only the file and a pending user request carry over. A new object is used so that an
      // evaluation in progress cannot store its outdated status.
      auto fresh = std::make_shared<HistoryCopy>();
      fresh->file = entry->file;
      fresh->manual = entry->manual;
      entry = std::move(fresh);
    }
  }
  signalWake();
}

std::optional<std::string> AttachmentCopies::statusOf(const std::string& messageId) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(messageId);
  if (it == entries_.end()) return std::nullopt;
  return it->second->status;
}

std::size_t AttachmentCopies::entryCount() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace mervik
