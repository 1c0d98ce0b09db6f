// The live connection's file session: when it is made and ended, which session the page reads
// attachments through, and the inbox loop that fetches incoming files.

#include "core/client/files/client_files.hpp"

#include <chrono>

#include "core/attachment/file.hpp"
#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/files/local_attachments.hpp"
#include "util/log.hpp"

namespace mervik {
namespace {

// Outcomes the inbox loop passes over: they are neither reported as an error nor a reason for a
// timed retry.
bool skippedByInbox(const Error& err) {
  return is(err, errManualDownload) || is(err, errDownloadCanceled) || is(err, errTransferBusy);
}

}  // namespace

ClientFiles::ClientFiles(const Platform& platform, const ClientSettings& settings, const Context& ctx)
    : platform_(platform), settings_(settings), ctx_(ctx) {}

Result<std::shared_ptr<FileSession>> ClientFiles::connectionLocked(const std::string& session,
                                                                   const std::string& liveSession) const {
  // The empty check comes first because two empty strings would otherwise compare as a match.
  if (!files_ || session.empty() || session != liveSession) return fail(errNoFileConnection);
  return files_;
}

Result<std::shared_ptr<FileSession>> ClientFiles::readableLocked(const std::string& token,
                                                                 const std::string& liveSession,
                                                                 const std::optional<LocalHistory>& history) const {
  if (token.empty()) return fail(errLocalAttachmentsUnavailable);
  // When the token fits both, the local history wins; a history without a file session falls
  // through to the live one.
  if (history && history->files && history->session == token) return history->files;
  if (files_ && token == liveSession) return files_;
  return fail(errLocalAttachmentsUnavailable);
}

std::shared_ptr<FileSession> ClientFiles::startLocked(const Config& config, std::string_view fileKey,
                                                      std::string_view subject, FileEventSink onEvent) {
  // A session already in place is left as it is and null is returned, so the old one has to be
  // ended before a new one can start.
  if (files_ || fileKey.empty() || subject.empty()) return nullptr;
  auto folder = attachmentDirectory(platform_.DataDir, config.URL, std::string(subject));
  if (!folder) {
    logf("No attachment folder: %s", folder.error().text().c_str());
    return nullptr;
  }
  FileSessionOptions options;
  options.requestLimit = settings_.fileRequestLimit;
  options.idleConnections = settings_.fileIdleConnections;
  options.continueWait = settings_.fileContinueWait;
  options.progressInterval = settings_.transferProgressInterval;
  auto files = FileSession::open(ctx_, config, std::string(fileKey), std::move(*folder), platform_.CacheCipher,
                                 platform_.ProtectCacheKey, options);
  if (!files) {
    logf("No file session: %s", files.error().text().c_str());
    return nullptr;
  }
  (*files)->setOnEvent(std::move(onEvent));
  // The event sink is set before the session becomes reachable through files_. Installing takes a
  // second reference, so the caller and this object share one session.
  installLocked(*files);
  return std::move(*files);
}

void ClientFiles::installLocked(std::shared_ptr<FileSession> files) { files_ = std::move(files); }

std::shared_ptr<AttachmentCopies> ClientFiles::startCopiesLocked(CopyAnswerFn respond, bool checkAvailability) {
  if (!files_) return nullptr;
  copies_ = std::make_shared<AttachmentCopies>(files_, std::move(respond), checkAvailability);
  return copies_;
}

void ClientFiles::endLocked() {
  // The copy exchange was built on this session, so its reference is dropped first. Resetting
  // files_ alone would not end a session that a running inbox loop still shares, hence the
  // explicit end().
  copies_.reset();
  if (!files_) return;
  files_->end();
  files_.reset();
}

// Sleeps until a signal, the next pruning or a due retry, then makes one pass over the incoming
// list. It works on the session passed in and never touches files_, so it needs no client lock and
// keeps its session alive after endLocked() has dropped it.
void ClientFiles::runInbox(const std::shared_ptr<FileSession>& files) const {
  using Clock = std::chrono::steady_clock;
  const Context& ctx = files->context();
  auto prune = [&] {
    // A busy directory only postpones pruning to the next hour.
    (void)files->cache().pruneChatAttachmentCache(std::chrono::system_clock::now());
  };
  prune();
  auto nextPrune = Clock::now() + settings_.inboxPruneInterval;
  // The loop signals itself once so that the first pass does not have to wait for an outside
  // event.
  files->signalInbox();
  bool migrated = false;
  bool failing = false;
  std::optional<Clock::time_point> retryAt;

  while (!ctx.done()) {
    // Waits for the earlier deadline: with pruning due in 60 minutes and a retry in 5, an
    // unsignalled wait lasts 5.
    const bool signalled = files->waitInbox(retryAt ? std::min(*retryAt, nextPrune) : nextPrune);
    if (ctx.done()) break;
    const auto now = Clock::now();
    if (now >= nextPrune) {
      prune();
      nextPrune = now + settings_.inboxPruneInterval;
    }
    // A wake-up for pruning alone ends here. A signal always leads to a pass, even while a retry
    // is still pending.
    if (!signalled && !(retryAt && now >= *retryAt)) continue;

    std::optional<Error> failure;
    // Migration is attempted on each pass until it succeeds once. A failure does not hold back the
    // downloads below, but it does schedule a retry.
    if (!migrated) {
      if (auto done = files->cache().migrateAttachmentCache(ctx)) migrated = true;
      else failure = done.error();
    }
    if (auto buffer = files->buffer()) {
      for (const auto& file : buffer->Incoming) {
        if (ctx.done()) break;
        auto received = files->receiveFile(false, file);
        if (received) {
          files->report(FileEvent{"attachmentUpdated", file.ID, "", "", std::nullopt});
        } else if (!skippedByInbox(received.error())) {
          // One bad file does not stop the pass. Only the latest failure is kept, so it also
          // replaces an earlier migration error.
          failure = received.error();
        }
      }
    } else {
      failure = buffer.error();
    }
    // Checked before the failure is looked at, so that errors caused by the session ending are not
    // reported as attachment errors.
    if (ctx.done()) break;

    if (!failure) {
      retryAt.reset();
      failing = false;
      continue;
    }
    // Only the first failing pass in a row is reported: fail, fail, success, fail gives two
    // events, because the success clears the flag.
    if (!failing) {
      failing = true;
      files->report(FileEvent{"attachmentError", failure->text(), "", "", std::nullopt});
    }
    // Measured from the end of the pass rather than from `now`, so a slow pass does not use up the
    // pause.
    retryAt = Clock::now() + settings_.inboxRetry;
  }
}

Result<std::string> ClientFiles::upload(FileSession& files, const std::string& room, std::string kind,
                                        std::string name, std::int64_t size, const AttachmentReader& reader,
                                        const std::string& clientTag, const std::string& replyTo) {
  // Only these three fields are filled in; the others go to uploadAttachment() with their
  // defaults.
  File file;
  file.Kind = std::move(kind);
  file.Name = std::move(name);
  file.Size = size;
  return files.uploadAttachment(room, reader, clientTag, file, replyTo);
}

}  // namespace mervik
