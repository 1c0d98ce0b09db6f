#pragma once
// FileSession: the client side of the user's file buffer on the server, one per live chat
// connection (and a local one, without a service, over the attachment folder of the open
// history). Files travel over HTTPS beside the WebSocket: uploads go into the buffer with the
// room they are meant for, incoming files are fetched into the local attachment cache and
// acknowledged.
//
// Threads: every member is thread-safe. Transfers run on the callers' threads; the session's
// context ends them all when the connection ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/attachment/file.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/cache_cipher.hpp"
#include "core/client/config.hpp"
#include "core/client/files/file_transfers.hpp"
#include "net/http_client.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

extern const Error errNoFileConnection;      // "Нет соединения с файловым буфером"
extern const Error errFileBufferUnreachable;  // "Не удалось связаться с файловым буфером"
extern const Error errFileGone;               // "Файл больше не находится в буфере"
extern const Error errBufferFull;             // "Недостаточно места в буфере"
extern const Error errBadFileReply;           // "Некорректный ответ файлового буфера"
extern const Error errCorruptDownload;        // "Получена повреждённая копия вложения"
extern const Error errManualDownload;         // "Для скачивания файла нажмите «Скачать»"

// Query parameters of one request, in order.
using FileQuery = std::vector<std::pair<std::string, std::string>>;

// The results of an upload that are not identifiers.
inline constexpr const char* kUploadFull = "full";
inline constexpr const char* kUploadCanceled = "canceled";

// Largest file the buffer moves (100 MiB).
inline constexpr std::int64_t kMaxBufferFileSize = 104857600;

struct FileSessionOptions {
  std::chrono::milliseconds requestLimit{std::chrono::seconds(600)};   // per request, body included
  std::chrono::milliseconds idleConnections{std::chrono::seconds(60)};  // idle connections kept
  std::chrono::milliseconds continueWait{std::chrono::seconds(2)};      // for "100 Continue"
  std::chrono::milliseconds progressInterval{150};                      // between progress events
};

// The base URL of the file buffer for the chat server address `config.URL` (which must pass
// the connection checks): "wss" becomes "https", anything else "http", the path loses its
// trailing "/" and gains "/files/", the query stays.
[[nodiscard]] Result<std::string> fileBufferBase(const Config& config);

// The URL of `path` under `base` with the base's query and `query` (a request parameter
// replaces a base parameter of the same name).
[[nodiscard]] Result<std::string> fileRequestUrl(const std::string& base, const std::string& path,
                                                 const FileQuery& query);

// The error of a non-2xx answer `status` to `method` `path` with `query`; `contentType` and
// `body` (its first bytes) give the server's own text where that is shown.
Error fileRequestError(const std::string& method, const std::string& path, const FileQuery& query, int status,
                       std::string_view contentType, std::string_view body);

class FileSession {
 public:
  // The session of a live connection (`newFileSession`): the buffer of `config`'s server
  // reached with file key `key`, the cache in `directory`. Fails when the configuration is
  // not valid (then there is no file session).
  [[nodiscard]] static Result<std::shared_ptr<FileSession>> open(const Context& parent, const Config& config,
                                                                 std::string key, std::filesystem::path directory,
                                                                 std::shared_ptr<const Aead> cacheCipher,
                                                                 ProtectCacheKeyFn protectCacheKey,
                                                                 FileSessionOptions options = {});
  // A session over the cache in `directory` only, for reading while offline: every request
  // fails with errNoFileConnection.
  static std::shared_ptr<FileSession> local(const Context& parent, std::filesystem::path directory,
                                            std::shared_ptr<const Aead> cacheCipher, ProtectCacheKeyFn protectCacheKey);
  ~FileSession();
  FileSession(const FileSession&) = delete;
  FileSession& operator=(const FileSession&) = delete;

  // Ends the session: cancels its context (and every transfer) and closes idle connections.
  void end();
  const Context& context() const { return ctx_; }
  AttachmentCache& cache() { return cache_; }
  const std::filesystem::path& directory() const { return directory_; }
  FileTransfers& transfers() { return transfers_; }

  // Where events go (any thread); none are delivered once the session ended or without one.
  void setOnEvent(FileEventSink onEvent);
  void report(const FileEvent& event);

  // Wakes the inbox loop; at most one signal waits, extra ones are dropped.
  void signalInbox();
  // Waits for a signal until `until`; true when one came (and takes it), false on time-out or
  // when the session ended.
  bool waitInbox(std::chrono::steady_clock::time_point until);

  // One request to the buffer. `transfer`, when given, lends its context and counts the body
  // (sent or received) through a TransferReader. The body of a 2xx answer goes to `sink` when
  // set, else into the response. Non-2xx answers fail with fileRequestError.
  [[nodiscard]] Result<HttpResponse> request(const std::shared_ptr<FileTransfer>& transfer, const std::string& method,
                                             const std::string& path, const FileQuery& query,
                                             std::optional<ByteView> body = std::nullopt, HttpBodySink sink = {});

  // request() without a transfer, also ended by `ctx` (the limit of one page request).
  [[nodiscard]] Result<HttpResponse> requestWithin(const Context& ctx, const std::string& method,
                                                   const std::string& path, const FileQuery& query, HttpBodySink sink);

  // The buffer's base URL (see fileBufferBase); "" for a local session.
  const std::string& base() const { return endpoint_; }
  // Sends `request` exactly as built (no file key) with this session's HTTP client, ended by
  // `ctx`; errNoFileConnection for a local session. For requests of their own shape.
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, HttpRequest request);

  // The user's buffer (incoming files include those waiting for a manual download).
  [[nodiscard]] Result<Buffer> buffer();

  // Uploads `body` (exactly file.Size bytes read from it) as `file` (Kind, Name, Size) to
  // `room`; answers the stored file's identifier, kUploadFull or kUploadCanceled.
  [[nodiscard]] Result<std::string> uploadAttachment(const std::string& room, const HttpBodyReader& body,
                                                     const std::string& tag, const File& file,
                                                     const std::string& replyTo);

  // Brings `file` into the cache (unless a copy is there) and acknowledges it. Files above the
  // manual-download threshold need `manual`; a file gone from the buffer counts as done.
  [[nodiscard]] Result<void> receiveFile(bool manual, const File& file);
  // Downloads `file` into the cache as a transfer; errDownloadCanceled when the user stopped it.
  // The caller holds attachmentDirLock() shared (receiveFile does).
  [[nodiscard]] Result<void> downloadAttachment(const File& file);
  // Withdraws sent file `id` from the buffer; a file already gone counts as done.
  [[nodiscard]] Result<void> withdraw(const std::string& id);

 private:
  FileSession(const Context& parent, std::filesystem::path directory, std::shared_ptr<const Aead> cacheCipher,
              ProtectCacheKeyFn protectCacheKey, FileSessionOptions options);
  void deliver(const FileEvent& event);
  [[nodiscard]] Result<HttpResponse> requestOn(const Context& ctx, const std::shared_ptr<FileTransfer>& transfer,
                                               const std::string& method, const std::string& path,
                                               const FileQuery& query, std::optional<ByteView> body, HttpBodySink sink);

  const Context ctx_;
  const std::filesystem::path directory_;
  const FileSessionOptions options_;
  std::unique_ptr<HttpClient> client_;  // null for a local session
  std::string endpoint_;
  std::string key_;
  AttachmentCache cache_;

  std::mutex eventMu_;
  FileEventSink onEvent_;

  std::mutex inboxMu_;
  std::condition_variable_any inboxCv_;
  bool inboxChanged_ = false;

  FileTransfers transfers_;
};

}  // namespace mervik
