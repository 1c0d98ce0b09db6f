/*
 * Talks to the server's file buffer over HTTP and keeps the local attachment cache in step with
 * it. Uploads, downloads, listings and withdrawals go through requestOn, which builds the address,
 * adds the key header, counts a transfer's bytes and turns failures into errors for the user.
 * Uploaded bytes are cached once the server's reply has been checked; downloaded bytes stream into
 * an AttachmentWriter and are acknowledged after the commit. One session context stands behind the
 * requests, the transfers and the inbox wait, so end() stops them together. A session made by
 * local() has no HTTP client, and its requests fail at once.
 */
#include "core/client/files/file_session.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdio>
#include <shared_mutex>

#include "core/client/files/attachment_dir_lock.hpp"
#include "core/client/files/attachment_writer.hpp"
#include "core/client/connection/endpoint.hpp"
#include "util/json.hpp"

namespace mervik {

// Some of these also steer the code below: errFileGone counts as success when withdrawing or
// acknowledging, and errBufferFull becomes the kUploadFull result of an upload.
const Error errNoFileConnection("Нет соединения с файловым буфером");
const Error errFileBufferUnreachable("Не удалось связаться с файловым буфером");
const Error errFileGone("Файл больше не находится в буфере");
const Error errBufferFull("Недостаточно места в буфере");
const Error errBadFileReply("Некорректный ответ файлового буфера");
const Error errCorruptDownload("Получена повреждённая копия вложения");
const Error errManualDownload("Для скачивания файла нажмите «Скачать»");

namespace {

// The server's own error text is read from at most this many bytes of the answer.
constexpr std::size_t kErrorTextBytes = 1024;
// Stops reading an error answer once its text is complete; never leaves this file.
const Error errErrorTextRead("file buffer error text read far enough");
// Largest JSON answer (the buffer listing, a stored file).
constexpr std::size_t kMaxJsonReply = 16 * 1024 * 1024;
// Bytes a streamed answer (a download) is read from the connection at a time: a quarter of
// libcurl's reads, in a buffer that still stays in the core's cache while the pieces are
// copied out of it (512 KiB reads made the receive a quarter slower).
constexpr std::size_t kStreamedReceiveBuffer = 64 * 1024;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool hasParam(const FileQuery& query, std::string_view name) {
  for (const auto& [key, value] : query) {
    if (key == name) return true;
  }
  return false;
}

// The first match wins. A missing parameter and an empty one both give "", so hasParam is the one
// to ask about presence.
std::string paramValue(const FileQuery& query, std::string_view name) {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return "";
}

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Parameters after the semicolon are ignored: "Text/Plain ; charset=utf-8" still matches. Without
// a semicolon, find gives npos and the whole value is compared.
bool isTextPlain(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  return equalsIgnoreCase(trimmed(media), "text/plain");
}

// The request path with every byte outside the unreserved set and "/" percent-encoded.
std::string encodePath(std::string_view path) {
  std::string out;
  // The unsigned type matters twice: isalnum must not get a negative value, and a byte above 127
  // must print as two hex digits. A space becomes "%20", which with the closing zero fills hex
  // exactly.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A transfer cut off because its connection (or the client) ended never got its answer: to the
// user that is the file buffer out of reach, not the internal cancellation. A transfer the user
// stopped is reported by finishTransfer instead, whatever this says.
Error cutOffIsUnreachable(const Error& err) {
  if (is(err, errCanceled) || is(err, errDeadlineExceeded)) return errFileBufferUnreachable;
  return err;
}

}  // namespace

Result<std::string> fileBufferBase(const Config& config) {
  auto ep = endpoint(config);
  if (!ep) return fail(ep.error());
  std::string path = ep->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string base = (ep->scheme == "wss" ? "https://" : "http://") + ep->host + path + "/files/";
  if (!ep->query.empty()) base += "?" + ep->query;
  return base;
}

Result<std::string> fileRequestUrl(const std::string& base, const std::string& path, const FileQuery& query) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return fail("Некорректный адрес сервера");
  boost::urls::url url(*parsed);
  // The path is added through the URL object because the base may already carry a query, which has
  // to stay behind the path. Appending to the string would put the path inside that query.
  url.set_encoded_path(std::string(url.encoded_path()) + encodePath(path));
  // A parameter of the same name already in the base is replaced, not repeated.
  for (const auto& [name, value] : query) url.params().set(name, value);
  return std::string(url.buffer());
}

// Picks the text for a failed request from the most specific source to the least: the server's own
// words where this path and status allow them, then the sticker messages, then the general ones by
// status. The order matters, since a 404 or 413 means something different for a sticker upload
// than for a file.
Error fileRequestError(const std::string& method, const std::string& path, const FileQuery& query, int status,
                       std::string_view contentType, std::string_view body) {
  const bool stickers = startsWith(path, "stickers/");
  // The server's text counts for these combinations only. A PUT to "stickers/" with a pack uses it
  // on 409 but not on 404, which gets the fixed message about an unavailable pack below. A blank
  // text also falls through to the fixed messages.
  const bool serverText =
      (path == "steam" && isTextPlain(contentType) &&
       (status == 400 || status == 409 || status == 500 || status == 502)) ||
      startsWith(path, "sticker-packs/") ||
      (stickers && hasParam(query, "pack") && (status == 409 || (status == 404 && method != "PUT")));
  if (serverText) {
    auto text = trimmed(body.substr(0, kErrorTextBytes));
    if (!text.empty()) return Error(std::string(text));
  }
  if (stickers) {
    if (method == "PUT" && status == 409) return Error("Стикер уже изменён или удалён. Обновите коллекцию");
    if (method == "POST" || method == "PUT") {
      switch (status) {
        case 400: return Error("Сервер отклонил изображение стикера");
        case 401: return Error("Соединение прервалось. Попробуйте загрузить стикер ещё раз");
        case 404:
          return Error(method == "PUT" ? "Набор недоступен или сервер не поддерживает замену стикеров"
                                       : "Сервер не поддерживает загрузку стикеров");
        case 413: return Error("Максимальный размер стикера — 30 КБ");
        case 500: return Error("Сервер не смог сохранить стикер");
        // Other statuses go on to the general switch, so a sticker upload answered with 507 still
        // reports a full buffer.
        default: break;
      }
    }
  }
  switch (status) {
    case 404: return errFileGone;
    case 413: {
      const std::string kind = paramValue(query, "kind");
      if (kind == kKindImage) return Error("Максимальный размер изображения — 100 КБ");
      if (kind == kKindDocument) return Error("Максимальный размер файла — 100 МБ");
      return Error("Максимальный размер файла — 30 МБ");
    }
    case 507: return errBufferFull;
    default: break;
  }
  if (status == 409 && hasParam(query, "replyTo")) return Error("Исходное сообщение недоступно");
  return Error("Ошибка файлового буфера (HTTP " + std::to_string(status) + ")");
}

FileSession::FileSession(const Context& parent, std::filesystem::path directory,
                         std::shared_ptr<const Aead> cacheCipher, ProtectCacheKeyFn protectCacheKey,
                         FileSessionOptions options)
    : ctx_(parent.withCancel()),
      directory_(std::move(directory)),
      options_(options),
      cache_(directory_, std::move(cacheCipher), std::move(protectCacheKey)),
      transfers_(ctx_, [this](const FileEvent& event) { report(event); }, options.progressInterval) {}

// Resolves the endpoint and the base address before creating the session, so a bad configuration
// returns an error and leaves nothing to undo. The client, address and key are filled in before
// the session is handed out.
Result<std::shared_ptr<FileSession>> FileSession::open(const Context& parent, const Config& config, std::string key,
                                                       std::filesystem::path directory,
                                                       std::shared_ptr<const Aead> cacheCipher,
                                                       ProtectCacheKeyFn protectCacheKey, FileSessionOptions options) {
  auto ep = endpoint(config);
  if (!ep) return fail(ep.error());
  auto base = fileBufferBase(config);
  if (!base) return fail(base.error());
  std::shared_ptr<FileSession> session(
      new FileSession(parent, std::move(directory), std::move(cacheCipher), std::move(protectCacheKey), options));
  HttpClientOptions http;
  http.proxy = ProxyMode::FromEnvironment;
  http.trustedRootsPem = ep->trustedRootsPem;
  // A redirect is not followed: its 3xx status lies outside 200 to 299, so requestOn reports it as
  // an error, and the key header goes to the configured address only.
  http.followRedirects = false;
  http.timeLimit = options.requestLimit;
  http.idleConnectionLimit = options.idleConnections;
  session->client_ = std::make_unique<HttpClient>(std::move(http));
  session->endpoint_ = std::move(*base);
  session->key_ = std::move(key);
  return session;
}

// Leaves client_ null, which is what requestOn and send test before touching the network.
// receiveFile can therefore still find or migrate a cached copy, but its closing acknowledgement
// fails with errNoFileConnection.
std::shared_ptr<FileSession> FileSession::local(const Context& parent, std::filesystem::path directory,
                                                std::shared_ptr<const Aead> cacheCipher,
                                                ProtectCacheKeyFn protectCacheKey) {
  return std::shared_ptr<FileSession>(
      new FileSession(parent, std::move(directory), std::move(cacheCipher), std::move(protectCacheKey), {}));
}

FileSession::~FileSession() { end(); }

// May run more than once, as the destructor calls it again after an explicit end.
void FileSession::end() {
  ctx_.cancel();
  {
    // The context is cancelled first and the notification sent under the lock. A waiter that has
    // just checked its condition is then either asleep, and woken, or has yet to check and sees
    // the end.
    std::lock_guard lock(inboxMu_);
    inboxCv_.notify_all();
  }
  if (client_) client_->closeIdleConnections();
}

void FileSession::setOnEvent(FileEventSink onEvent) {
  std::lock_guard lock(eventMu_);
  onEvent_ = std::move(onEvent);
}

// Copies the sink under the lock and calls it outside, so a sink may itself call setOnEvent
// without a deadlock. A call already under way can still reach the old sink after a replacement.
// Once the session has ended, new events are dropped.
void FileSession::report(const FileEvent& event) {
  FileEventSink sink;
  {
    std::lock_guard lock(eventMu_);
    sink = onEvent_;
  }
  if (!sink || ctx_.done()) return;
  sink(event);
}

void FileSession::signalInbox() {
  std::lock_guard lock(inboxMu_);
  // The flag keeps a signal that arrives while nobody waits. Several signals before the next
  // waitInbox merge into one.
  inboxChanged_ = true;
  inboxCv_.notify_all();
}

// True means a signal came and has been used up; false means the time ran out or the session
// ended. The end is checked again after the wait because it satisfies the same condition, and it
// wins over a pending signal.
bool FileSession::waitInbox(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(inboxMu_);
  if (!ctx_.waitUntil(inboxCv_, lock, until, [&] { return inboxChanged_ || ctx_.done(); })) return false;
  if (ctx_.done()) return false;
  inboxChanged_ = false;
  return true;
}

Result<HttpResponse> FileSession::request(const std::shared_ptr<FileTransfer>& transfer, const std::string& method,
                                          const std::string& path, const FileQuery& query,
                                          std::optional<ByteView> body, HttpBodySink sink) {
  // With a transfer, its own context governs the request, so stopping one transfer leaves the
  // others running.
  return requestOn(transfer ? transfer->ctx : ctx_, transfer, method, path, query, body, std::move(sink));
}

Result<HttpResponse> FileSession::requestWithin(const Context& ctx, const std::string& method, const std::string& path,
                                                const FileQuery& query, HttpBodySink sink) {
  // The request must stop when either the session or the caller's context ends. This context
  // derives from the session's, and the hook passes on the end of ctx.
  const Context both = ctx_.withCancel();
  const auto hook = ctx.onDone([both] { both.cancel(); });
  auto answer = requestOn(both, nullptr, method, path, query, std::nullopt, std::move(sink));
  both.cancel();
  return answer;
}

// Common path of the session's own requests. A null transfer means no byte counting, and an empty
// sink means the answer is collected in memory. The callbacks refer to locals of this function,
// which works because send returns its result before they go out of scope.
Result<HttpResponse> FileSession::requestOn(const Context& ctx, const std::shared_ptr<FileTransfer>& transfer,
                                            const std::string& method, const std::string& path,
                                            const FileQuery& query, std::optional<ByteView> body, HttpBodySink sink) {
  if (!client_) return fail(errNoFileConnection);
  auto url = fileRequestUrl(endpoint_, path, query);
  if (!url) return fail(url.error());

  HttpRequest request;
  request.method = method;
  request.url = std::move(*url);
  request.headers.add("X-Mervik-Transfer", key_);
  if (sink) request.receiveBufferSize = kStreamedReceiveBuffer;

  std::optional<TransferReader> counter;
  if (transfer) counter.emplace(transfers_, transfer);
  // The first failure of the callbacks below: it, not the transport's, is the request's error.
  std::optional<Error> own;

  if (body) {
    if (method == "PUT") {
      // The body is held back for the server's go-ahead, for at most the configured wait, so a
      // refused replacement need not be sent in full.
      request.expectContinue = true;
      request.expectContinueWait = options_.continueWait;
    }
    if (counter) {
      std::size_t offset = 0;
      const ByteView bytes = *body;
      request.bodyLength = bytes.size();
      // The lambda carries its own copy of the offset and moves it with each call: 10 bytes read
      // through a 4-byte buffer give 4, 4, 2 and then 0. The view does not own the bytes, so the
      // caller's body must outlive the request. A counting failure ends the upload.
      request.bodyReader = [&, bytes, offset](std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
        const std::size_t n = std::min(buffer.size(), bytes.size() - offset);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
        offset += n;
        if (n > 0) {
          if (auto counted = counter->passed(n); !counted) {
            own = counted.error();
            return fail(counted.error());
          }
        }
        return n;
      };
    } else {
      request.body.assign(body->begin(), body->end());
    }
  }

  int status = 0;
  std::string contentType;
  std::string errorText;
  Bytes collected;
  request.onHeaders = [&](int code, const HttpHeaders& headers) -> Result<void> {
    // Kept outside the response because the body callback needs the status to tell an error text
    // from content, and because no response is left to ask when that callback stops the transfer.
    status = code;
    contentType = std::string(headers.get("Content-Type").value_or(""));
    return {};
  };
  request.bodySink = [&](ByteView chunk) -> Result<void> {
    if (status < 200 || status > 299) {
      // With 1000 bytes held and a chunk of 100, room is 24: 24 bytes are added and reading stops.
      // A chunk that fits exactly stops it too, while a shorter one lets the next chunk come.
      const std::size_t room = kErrorTextBytes - std::min(kErrorTextBytes, errorText.size());
      errorText.append(reinterpret_cast<const char*>(chunk.data()), std::min(room, chunk.size()));
      // The rest is never read: an error answer that does not end must not hold the request.
      if (chunk.size() >= room) return fail(errErrorTextRead);
      return {};
    }
    if (counter) {
      // Counted before the chunk is passed on, so a transfer that fails here writes nothing more
      // to the sink.
      if (auto counted = counter->passed(chunk.size()); !counted) {
        own = counted.error();
        return fail(counted.error());
      }
    }
    if (sink) {
      if (auto taken = sink(chunk); !taken) {
        own = taken.error();
        return fail(taken.error());
      }
      return {};
    }
    // Checked before the bytes are added, so memory never holds more than the limit; an answer of
    // exactly that size is accepted.
    if (collected.size() + chunk.size() > kMaxJsonReply) {
      own = errBadFileReply;
      return fail(errBadFileReply);
    }
    collected.insert(collected.end(), chunk.begin(), chunk.end());
    return {};
  };

  auto response = client_->send(ctx, std::move(request));
  // The order of these checks decides the message. A callback's failure comes first, because send
  // fails as well and would hide the cause. Next comes the deliberate stop on a long error text,
  // which still has a status to report. Any other failed send means the buffer was out of reach,
  // and an error answer short enough to be read whole arrives as a normal response.
  if (own) return fail(cutOffIsUnreachable(*own));
  if (!response && is(response.error(), errErrorTextRead)) {
    return fail(fileRequestError(method, path, query, status, contentType, errorText));
  }
  if (!response) return fail(errFileBufferUnreachable);
  if (response->status < 200 || response->status > 299) {
    return fail(fileRequestError(method, path, query, response->status, contentType, errorText));
  }
  // Stays empty when a sink took the bytes.
  response->body = std::move(collected);
  return response;
}

// Passes a ready-made request through unchanged: no key header is added, no bytes are counted, and
// an error status is not turned into an error here.
Result<HttpResponse> FileSession::send(const Context& ctx, HttpRequest request) {
  if (!client_) return fail(errNoFileConnection);
  return client_->send(ctx, std::move(request));
}

Result<Buffer> FileSession::buffer() {
  auto response = request(nullptr, "GET", "", {{"includeManual", "1"}});
  if (!response) return fail(response.error());
  auto json = parseJson(response->text());
  if (!json) return fail(errBadFileReply);
  auto decoded = Buffer::fromJson(*json);
  if (!decoded) return fail(errBadFileReply);
  return decoded;
}

// Returns the stored ID, or kUploadFull or kUploadCanceled as a successful value, so callers must
// compare the text before using it as an ID. The work sits in a lambda so that each early return
// still reaches the single finish call below.
Result<std::string> FileSession::uploadAttachment(const std::string& room, const HttpBodyReader& body,
                                                  const std::string& tag, const File& file,
                                                  const std::string& replyTo) {
  std::shared_lock dirLock(attachmentDirLock());
  File moving = file;
  // The server assigns the ID, so until its reply arrives the transfer is known by its tag.
  moving.ID.clear();
  auto transfer = transfers_.start(tag, moving);
  if (!transfer) return fail(transfer.error());

  auto result = [&]() -> Result<std::string> {
    auto bytes = readAttachment(body, file.Size);
    if (!bytes) return fail(bytes.error());
    FileQuery query{{"room", room}, {"name", file.Name}, {"kind", file.Kind}};
    if (!tag.empty()) query.emplace_back("clientTag", tag);
    if (!replyTo.empty()) query.emplace_back("replyTo", replyTo);
    std::optional<ByteView> sent;
    // An empty attachment is sent without a body.
    if (!bytes->empty()) sent = ByteView(*bytes);
    auto response = request(*transfer, "POST", "", query, sent);
    if (!response) {
      if (is(response.error(), errBufferFull)) return std::string(kUploadFull);
      return fail(response.error());
    }
    auto json = parseJson(response->text());
    if (!json) return fail(errBadFileReply);
    auto stored = File::fromJson(*json);
    // The reply must describe what was sent before it is used: the ID has to be well formed, the
    // kind unchanged and the copy check passed. Only then is the file cached under the server's
    // ID.
    if (!stored || !isAttachmentId(stored->ID) || stored->Kind != file.Kind || !validAttachmentCopy(*bytes, *stored)) {
      return fail(errBadFileReply);
    }
    if (auto cached = cache_.cacheFile(*bytes, *stored); !cached) return fail(cached.error());
    return stored->ID;
  }();

  // A cancellation outranks the result, even a stored ID.
  if (transfers_.finish(*transfer)) return std::string(kUploadCanceled);
  return result;
}

// Makes sure a local copy exists, then acknowledges the file to the server. A complete encrypted
// copy is tried first, then a plain one, and only then the network, so calling it again after a
// failed acknowledgement does not download the file twice.
Result<void> FileSession::receiveFile(bool manual, const File& file) {
  // Held through the download as well, which is why downloadAttachment does not take it. Being
  // shared, it lets other uploads and downloads run alongside.
  std::shared_lock dirLock(attachmentDirLock());
  // Comes before the ID is used in a cache path or a request path, and before the size enters the
  // sum below.
  if (!isAttachmentId(file.ID) || file.Size < 0 || file.Size > kMaxBufferFileSize) return fail(errBadAttachmentId);
  if (file.Kind == kKindVoice) {
    if (auto moved = cache_.migrateCachedVoice(file); !moved) return fail(moved.error());
  }
  const auto overhead = static_cast<std::int64_t>(kEncryptedAttachmentOverhead);
  // The encrypted copy is looked up by its expected size, the file's size plus the fixed overhead.
  // When it is there, a plain copy left beside it is removed.
  if (cachedAttachmentSize(cache_.encryptedPath(file.ID), file.Size + overhead)) {
    if (auto removed = removeCachedAttachment(cache_.plainPath(file.ID)); !removed) return fail(removed.error());
  } else if (cache_.hasPlainAttachmentSize(file.ID, file.Size)) {
    // Media stays plain; anything else is encrypted in place.
    if (auto migrated = cache_.migrateCachedAttachment(file.ID); !migrated) return fail(migrated.error());
  } else {
    if (!manual && file.RequiresManualDownload()) return fail(errManualDownload);
    if (auto downloaded = downloadAttachment(file); !downloaded) {
      // The file left the buffer before it could be fetched. That ends the call as a success with
      // no local copy and nothing to acknowledge.
      if (is(downloaded.error(), errFileGone)) return {};
      return fail(downloaded.error());
    }
  }
  // Reached only with a copy in the cache, so the server is never told of a file that was not
  // stored. If the buffer has already dropped it, there is nothing left to acknowledge.
  auto acknowledged = request(nullptr, "POST", file.ID, {});
  if (!acknowledged && !is(acknowledged.error(), errFileGone)) return fail(acknowledged.error());
  return {};
}

// Streams the answer chunk by chunk into the writer, so the file is not collected in memory. The
// commit comes only after a successful answer; an error text never reaches the writer, because
// requestOn keeps it from the sink.
Result<void> FileSession::downloadAttachment(const File& file) {
  auto transfer = transfers_.start("", file);
  if (!transfer) return fail(transfer.error());
  // The writer's size and copy checks mean the server sent a damaged copy.
  auto damaged = [](const Error& err) {
    return is(err, errAttachmentSizeChanged) || is(err, errCorruptAttachmentCopy) ? errCorruptDownload
                                                                                 : cutOffIsUnreachable(err);
  };
  auto result = [&]() -> Result<void> {
    auto writer = AttachmentWriter::start(cache_, file, (*transfer)->ctx);
    if (!writer) return fail(damaged(writer.error()));
    auto sink = [&](ByteView chunk) -> Result<void> { return writer->write(chunk); };
    auto response = request(*transfer, "GET", file.ID, {}, std::nullopt, sink);
    // A failure of the writer inside the sink comes back through the request as its own error, so
    // the size and copy checks are recognised here too.
    if (!response) return fail(damaged(response.error()));
    if (auto committed = writer->commit(); !committed) return fail(damaged(committed.error()));
    return {};
  }();
  // Runs on success and failure alike; a cancellation replaces whatever the lambda returned.
  if (transfers_.finish(*transfer)) return fail(errDownloadCanceled);
  return result;
}

Result<void> FileSession::withdraw(const std::string& id) {
  if (!isAttachmentId(id)) return fail(errBadAttachmentId);
  auto response = request(nullptr, "DELETE", id, {});
  // A file already gone is the wanted outcome, so withdrawing twice succeeds.
  if (!response && !is(response.error(), errFileGone)) return fail(response.error());
  return {};
}

}  // namespace mervik
