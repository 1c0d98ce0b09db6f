// The Client's side of the file buffer: the bound methods that send, receive, cancel and resume
// files through the live connection's file session (files_, a ClientFiles).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "core/attachment/image_check.hpp"
#include "core/attachment/names.hpp"
#include "core/attachment/voice_check.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/attachment_copies.hpp"
#include "core/client/client.hpp"
#include "core/client/connection/detail/connection.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/files/local_attachments.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

const Error errInvalidFileName("Выберите файл с допустимым именем");
const Error errDocumentTooLarge("Максимальный размер файла — 100 МБ");
const Error errDroppedSize("Некорректный размер вложения");

// Base64 text of `size` bytes, padded.
std::uint64_t paddedBase64Length(std::uint64_t size) { return (size + 2) / 3 * 4; }

// The longest Base64 text of an image (the padded encoding of 100 KiB) and of a voice message
// (the encoding of 30 MiB).
constexpr std::size_t kMaxImageBase64 = 136536;
// 30 MiB is 31457280 bytes, which divides by 3, so there is no padding: 31457280 / 3 * 4 =
// 41943040.
constexpr std::size_t kMaxVoiceBase64 = 41943040;

// A reader over bytes in memory.
AttachmentReader memoryReader(const Bytes& bytes) {
  // The bytes are held by reference, so they must outlive the reader; callers keep them in a local
  // until the send returns. The offset lives in the closure: 10 bytes read through a 4-byte buffer
  // give 4, 4, 2 and then 0.
  return [&bytes, offset = std::size_t{0}](std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
    const std::size_t n = std::min(buffer.size(), bytes.size() - offset);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
    offset += n;
    return n;
  };
}

// "Голосовое 2025-03-07 14-05-09.ogg" for the local time of `when`.
std::string voiceName(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  // The formatted time takes 19 characters and a terminating zero, so 32 bytes are enough for a
  // four-digit year.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
  return std::string("Голосовое ") + text + ".ogg";
}

}  // namespace

// Looks the session up under mu_ and hands out a shared pointer, so the caller can run long
// requests without holding the client's lock and the object stays alive even if the connection
// ends meanwhile.
Result<std::shared_ptr<FileSession>> Client::fileConnection(const std::string& session) {
  std::lock_guard lock(mu_);
  // The live file session lasts only as long as the connection ws_ (disconnectLocked ends it).
  return files_.connectionLocked(session, session_);
}

// Needs mu_ held. A locked store or an expired active account is refused before any session is
// looked up; having no active account record is not itself a refusal.
Result<std::shared_ptr<FileSession>> Client::readableFilesLocked(const std::string& token) {
  if (accounts_.locked()) return fail(errLocalAttachmentsUnavailable);
  const savedAccount* active = accounts_.activeRecord();
  if (active != nullptr && active->Expired) return fail(errLocalAttachmentsUnavailable);
  return files_.readableLocked(token, session_, history_.current());
}

std::shared_ptr<FileSession> Client::startFileSessionLocked(const std::shared_ptr<Connection>& conn,
                                                            const ServerEvent& event) {
  // The connection may have been replaced before its event is handled; a session must not be
  // started for the old one.
  if (ws_ != conn) return nullptr;
  auto files = files_.startLocked(signalConfig_, event.fileKey, event.subject,
                                  [this, weak = std::weak_ptr<Connection>(conn)](const FileEvent& fileEvent) {
                                    // The weak pointer keeps this callback from prolonging the
                                    // connection's life. Once the connection is gone, its file
                                    // events are dropped.
                                    if (auto live = weak.lock()) emitFrom(live, fileEvent.json());
                                  });
  if (files && event.attachmentCopies) {
    auto copies = files_.startCopiesLocked(
        [this, weak = std::weak_ptr<Connection>(conn)](std::string_view type, const std::string& to,
                                                        const std::string& request) {
          if (auto live = weak.lock()) respondAttachmentCopy(live, type, to, request);
        },
        event.attachmentCopyChecks);
    // The thread and the Loop entry share this flag. It turns true only after run returns, so the
    // entry shows whether the thread is done without joining it.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    loops_.push_back(Loop{std::thread([copies, finished] {
                            copies->run();
                            finished->store(true);
                          }),
                          finished});
  }
  return files;
}

void Client::respondAttachmentCopy(const std::shared_ptr<Connection>& conn, std::string_view type,
                                   const std::string& to, const std::string& request) {
  const std::string command = serializeJson(boost::json::object{{"type", type}, {"to", to}, {"request", request}});
  std::lock_guard lock(mu_);
  // Rechecked under mu_, so an answer meant for a replaced connection is dropped and does not go
  // out on the new one. A failed write is ignored: the caller gets no result.
  if (ws_ == conn) (void)writeLocked(conn, command);
}

void Client::startInboxLocked() {
  if (!files_.live()) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The thread captures the session that is live now, so it stays with that one even if files_
  // later moves on to another.
  loops_.push_back(Loop{std::thread([this, files = files_.live(), finished] {
                          files_.runInbox(files);
                          finished->store(true);
                        }),
                        finished});
}

Result<Buffer> Client::AttachmentBuffer(const std::string& session) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  return (*files)->buffer();
}

// The common last step of the senders, which must have checked name, size and content before. The
// reader may borrow a descriptor or a local buffer of the caller, so it is valid only until this
// returns.
Result<std::string> Client::sendFile(const std::string& session, const std::string& room, std::string kind,
                                     std::string name, std::int64_t size, const AttachmentReader& reader,
                                     const std::string& clientTag, const std::string& replyTo) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  return ClientFiles::upload(**files, room, std::move(kind), std::move(name), size, reader, clientTag, replyTo);
}

Result<std::string> Client::SendAttachment(const std::string& session, const std::string& room) {
  return SendPickedAttachment(session, room, "");
}

Result<std::string> Client::SendPickedAttachment(const std::string& session, const std::string& room,
                                                 const std::string& replyTo) {
  // Checked before the dialog so that the user is not asked to pick a file that cannot be sent.
  // The session itself is not kept: the dialog can stay open for long, so sendFile looks it up
  // again.
  if (auto files = fileConnection(session); !files) return fail(files.error());
  if (!platform_.OpenFile) return fail("Выбор файла недоступен на этой платформе");
  auto picked = platform_.OpenFile();
  if (!picked) return fail(picked.error());
  // An empty path means nothing was picked; that is a success with an empty identifier, not an
  // error.
  if (picked->empty()) return std::string();

  const int fd = ::open(picked->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errInvalidFileName);
  struct stat info {};
  // Type and size are taken from the open descriptor, not the path, so they belong to the very
  // file that will be read even if the path is replaced meanwhile. Folders and devices are refused
  // here.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(errInvalidFileName);
  }
  AttachmentReader reader = [fd](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal is repeated; other errors end the upload. A result of 0
      // marks the end of the file.
      if (errno != EINTR) return fail("Не удалось прочитать файл");
    }
  };
  // Only the last part of the path goes on as the name: "/home/u/a.pdf" is sent as "a.pdf".
  const std::string name = std::filesystem::path(*picked).filename().string();
  auto sent = SendTaggedDocument(session, room, name, static_cast<std::int64_t>(info.st_size), reader, "", replyTo);
  ::close(fd);
  return sent;
}

Result<std::string> Client::SendDocument(const std::string& session, const std::string& room, const std::string& name,
                                         std::int64_t size, const AttachmentReader& reader) {
  return SendTaggedDocument(session, room, name, size, reader, "", "");
}

Result<std::string> Client::SendTaggedDocument(const std::string& session, const std::string& room,
                                               const std::string& name, std::int64_t size,
                                               const AttachmentReader& reader, const std::string& clientTag,
                                               const std::string& replyTo) {
  // Checked first so that a missing connection is reported ahead of a bad name or size. sendFile
  // looks the session up again for the transfer itself.
  if (auto files = fileConnection(session); !files) return fail(files.error());
  if (!ValidName(name)) return fail(errInvalidFileName);
  // Both ends are allowed: an empty file passes, and so does one of exactly 104857600 bytes.
  if (size < 0 || size > kMaxBufferFileSize) return fail(errDocumentTooLarge);
  return sendFile(session, room, std::string(kKindDocument), name, size, reader, clientTag, replyTo);
}

Result<std::string> Client::SendDroppedDocument(const std::string& session, const std::string& room,
                                                const std::string& name, std::int64_t size, const std::string& base64) {
  return SendDroppedDocumentReply(session, room, name, size, base64, "");
}

Result<std::string> Client::SendDroppedDocumentReply(const std::string& session, const std::string& room,
                                                     const std::string& name, std::int64_t size,
                                                     const std::string& base64, const std::string& replyTo) {
  if (auto files = fileConnection(session); !files) return fail(files.error());
  // The range is tested first, so a negative size does not reach the unsigned cast. The text
  // length is then compared before anything is decoded: size 5 needs (5 + 2) / 3 * 4 = 8
  // characters.
  if (size < 0 || size > kMaxBufferFileSize || base64.size() != paddedBase64Length(static_cast<std::uint64_t>(size))) {
    return fail(errDroppedSize);
  }
  auto bytes = base64Decode(base64);
  // The text length alone does not fix the size, since 4, 5 and 6 bytes all encode to 8
  // characters; the decoded length must match exactly.
  if (!bytes || static_cast<std::int64_t>(bytes->size()) != size) return fail(errDroppedSize);
  return SendTaggedDocument(session, room, name, size, memoryReader(*bytes), "", replyTo);
}

Result<std::string> Client::SendImageAttachment(const std::string& session, const std::string& room,
                                                const std::string& name, const std::string& base64) {
  return SendTaggedImage(session, room, name, base64, "", "");
}

Result<std::string> Client::SendTaggedImage(const std::string& session, const std::string& room,
                                            const std::string& name, const std::string& base64,
                                            const std::string& clientTag, const std::string& replyTo) {
  if (auto files = fileConnection(session); !files) return fail(files.error());
  // This bounds the work of decoding but is not exact: 102400, 102401 and 102402 bytes all encode
  // to 136536 characters. The decoded bytes are therefore checked again below.
  if (!ValidName(name) || base64.size() > kMaxImageBase64) return fail("Некорректное имя или размер изображения");
  auto bytes = base64Decode(base64);
  if (!bytes || !validImageAttachment(*bytes)) return fail("Изображение должно быть PNG или JPEG размером до 100 КБ");
  return sendFile(session, room, std::string(kKindImage), name, static_cast<std::int64_t>(bytes->size()),
                  memoryReader(*bytes), clientTag, replyTo);
}

Result<std::string> Client::SendVoiceAttachment(const std::string& session, const std::string& room,
                                                const std::string& base64) {
  return SendTaggedVoice(session, room, base64, "", "");
}

Result<std::string> Client::SendTaggedVoice(const std::string& session, const std::string& room,
                                            const std::string& base64, const std::string& clientTag,
                                            const std::string& replyTo) {
  if (auto files = fileConnection(session); !files) return fail(files.error());
  // As with images, the text is bounded before it is decoded, so an oversized recording costs no
  // decoding.
  if (base64.size() > kMaxVoiceBase64) return fail("Максимальный размер файла — 30 МБ");
  auto bytes = base64Decode(base64);
  if (!bytes || !ValidVoice(ByteView(*bytes))) return fail("Не удалось прочитать голосовое сообщение Ogg Opus");
  // A recording comes without a name, so one is built from the settings' clock, to the second.
  return sendFile(session, room, std::string(kKindVoice), voiceName(settings_.now()),
                  static_cast<std::int64_t>(bytes->size()), memoryReader(*bytes), clientTag, replyTo);
}

Result<void> Client::ReceiveAttachment(const std::string& session, const std::string& id, std::int64_t size) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  if (!isAttachmentId(id) || size < 0 || size > kMaxBufferFileSize) return fail(errBadAttachmentId);
  // A minimal record from the caller's values, used as it is when the buffer cannot be listed or
  // has no match. A failed listing is thus not an error here; the download is still tried.
  File file;
  file.ID = id;
  file.Size = size;
  if (auto buffer = (*files)->buffer()) {
    for (const auto& incoming : buffer->Incoming) {
      // Both must match; a listed file with the same identifier but another size does not replace
      // the minimal record.
      if (incoming.ID == id && incoming.Size == size) {
        file = incoming;
        break;
      }
    }
  }
  return (*files)->receiveFile(true, file);
}

Result<void> Client::CancelAttachment(const std::string& session, const std::string& id) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  // Acts on the file stored in the server's buffer; a transfer still running is stopped by
  // CancelAttachmentTransfer instead.
  return (*files)->withdraw(id);
}

Result<bool> Client::CancelAttachmentTransfer(const std::string& session, const std::string& id) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  // An empty id means the running upload. An unknown or already sealed transfer gives a successful
  // result holding false, not an error.
  return (*files)->transfers().cancel(id);
}

Result<void> Client::ResumeAttachmentDownload(const std::string& session, const std::string& id) {
  auto files = fileConnection(session);
  if (!files) return fail(files.error());
  // Must come before the signal below: while the identifier is paused, a new start of its download
  // is refused.
  const bool paused = (*files)->transfers().resume(id);
  std::shared_ptr<AttachmentCopies> copies;
  {
    std::lock_guard lock(mu_);
    // The connection may have changed since the lookup, so the copies are used only if they still
    // belong to the same session.
    if (files_.live() == *files) copies = files_.copies();
  }
  // Called with mu_ released, because the responder given to the copies locks mu_ itself.
  if (copies) copies->resume(id);
  // Wakes the inbox loop only when a pause was really lifted.
  if (paused) (*files)->signalInbox();
  return {};
}

}  // namespace mervik
