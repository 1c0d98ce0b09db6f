#pragma once
// ClientFiles: the client's side of the file buffer. It holds the file session of the live
// connection, made once that connection's "state" event gave a file key and ended with the
// connection, with the exchange of copies between the user's devices when the server runs one,
// and runs the inbox loop that fetches incoming files into the attachment cache.
//
// Threads: guarded by the client lock, like the connection it belongs to; every operation but
// runInbox expects it held ("Locked"), the plain accessor too. runInbox and upload run outside it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/config.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/attachment_copies.hpp"
#include "core/client/files/file_transfers.hpp"
#include "core/client/history/local_history.hpp"
#include "core/client/platform.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

class FileSession;
struct ClientSettings;

class ClientFiles {
 public:
  // `platform`, `settings`, `ctx` and the client that owns this outlive it.
  ClientFiles(const Platform& platform, const ClientSettings& settings, const Context& ctx);

  // The live file session; null without one.
  const std::shared_ptr<FileSession>& live() const { return files_; }
  // The live file session when `session` is the live connection's, `liveSession`.
  [[nodiscard]] Result<std::shared_ptr<FileSession>> connectionLocked(const std::string& session,
                                                                      const std::string& liveSession) const;
  // The file session through which the page may read attachments with `token`: `history`'s local
  // one, else the live one of `liveSession`; "Локальные вложения аккаунта недоступны" otherwise.
  [[nodiscard]] Result<std::shared_ptr<FileSession>> readableLocked(const std::string& token,
                                                                    const std::string& liveSession,
                                                                    const std::optional<LocalHistory>& history) const;

  // Makes the file session of the connection to `config` with `fileKey` for account `subject`,
  // its events going to `onEvent`, and installs it (its inbox loop not yet running); null when
  // there is one already or none could be made.
  std::shared_ptr<FileSession> startLocked(const Config& config, std::string_view fileKey, std::string_view subject,
                                           FileEventSink onEvent);
  // Makes `files` the live file session (its inbox loop not yet running).
  void installLocked(std::shared_ptr<FileSession> files);
  // Makes the copy exchange of the live file session, answering through `respond`; the caller
  // runs its worker. Null without a live session.
  std::shared_ptr<AttachmentCopies> startCopiesLocked(CopyAnswerFn respond, bool checkAvailability);
  // The live session's copy exchange; null without one.
  const std::shared_ptr<AttachmentCopies>& copies() const { return copies_; }
  // Ends the live file session and its copy exchange, if any.
  void endLocked();

  // The inbox loop of `files` until its session ends.
  void runInbox(const std::shared_ptr<FileSession>& files) const;
  // Uploads `size` bytes of `reader` as `kind` `name` through `files`.
  [[nodiscard]] static Result<std::string> upload(FileSession& files, const std::string& room, std::string kind,
                                                  std::string name, std::int64_t size, const AttachmentReader& reader,
                                                  const std::string& clientTag, const std::string& replyTo);

 private:
  const Platform& platform_;
  const ClientSettings& settings_;
  const Context& ctx_;

  std::shared_ptr<FileSession> files_;
  std::shared_ptr<AttachmentCopies> copies_;  // of files_, when the server exchanges copies
};

}  // namespace mervik
