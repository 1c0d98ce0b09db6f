#pragma once
// The file buffer under "/ws/files/": a sender uploads a file for a chat, the server posts the
// attachment message there and keeps the file for every recipient until they fetch and
// acknowledge it (or the sender withdraws it, or three days pass). Requests are authorised by
// the per-connection file key of the chat's "state" ("X-Mervik-Transfer").
//
// Limits: documents 100 MiB, voice messages 30 MiB, images 100 KiB (413), and the sender's
// buffer limit for what still waits for recipients (507). Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "devserver/chat/chat_service.hpp"
#include "devserver/clock.hpp"
#include "devserver/files/copy_exchange.hpp"
#include "devserver/files/sticker_store.hpp"
#include "net/web_listener.hpp"
#include "devserver/store/blob_store.hpp"
#include "devserver/store/record_store.hpp"

namespace mervik::devserver {

inline constexpr std::int64_t kMaxDocumentBytes = 104857600;
inline constexpr std::int64_t kMaxVoiceBytes = 31457280;
inline constexpr std::int64_t kMaxImageBytes = 102400;
inline constexpr std::int64_t kManualDownloadBytes = 31457280;
inline constexpr std::int64_t kBufferedMillis = 3LL * 24 * 3600 * 1000;
inline constexpr std::string_view kSteamPath = "steam";
inline constexpr std::size_t kSteamBodyLimit = 4096;

struct BufferedFile {
  AttachedFile file;
  std::string sender;  // member id
  std::string room;
  std::string channelName;
  std::string roomName;
  bool direct = false;
  std::set<std::string> pending;  // recipients that have not acknowledged it
  std::int64_t expires = 0;       // Unix milliseconds
};

class FileBuffer {
 public:
  // All must outlive the buffer.
  FileBuffer(ChatService& chat, RecordStore& store, BlobStore& blobs, Clock& clock);
  ~FileBuffer();
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;

  [[nodiscard]] Result<void> load();
  void reset();

  // Before the body: refuses unauthorised callers and uploads over their limits at once, and
  // sets the body limit of an upload.
  RequestScreen screen(const WebRequest& head);
  WebResponse handle(const WebRequest& request);

  // Bytes the member's sent files still take.
  std::int64_t used(const std::string& userId) const;
  // Puts a file made by the server itself (demo data) into the buffer as sent by `senderUserId`
  // into `room`, as an upload would (file_buffer_deliver.cpp).
  [[nodiscard]] Result<AttachedFile> deliver(const std::string& senderUserId, const std::string& room,
                                             const std::string& name, const std::string& kind, const std::string& content);

 private:
  WebResponse listing(const FileCaller& caller, const WebRequest& request);
  WebResponse upload(const FileCaller& caller, const WebRequest& request);
  WebResponse download(const FileCaller& caller, const std::string& id);
  WebResponse acknowledge(const FileCaller& caller, const std::string& id);
  WebResponse withdraw(const FileCaller& caller, const std::string& id);
  // "steam": PUT with "audience", PATCH with {"game"} (steam_route.cpp).
  WebResponse steam(const FileCaller& caller, const WebRequest& request);
  void expireLocked(std::set<std::string>& notify);
  void dropLocked(const std::string& id);
  void saveLocked(const BufferedFile& f);
  std::int64_t usedLocked(const std::string& userId) const;

  ChatService& chat_;
  RecordStore& store_;
  BlobStore& blobs_;
  Clock& clock_;

  mutable std::mutex mu_;
  std::map<std::string, BufferedFile> files_;
  // Bytes of uploads being stored, so two at once cannot both slip under the limit.
  std::map<std::string, std::int64_t> reserved_;
  CopyExchange copies_;  // "copies/": files between the user's own devices
  StickerStore stickers_;  // "stickers/" and "sticker-packs/"
};

// A name a file may be sent or saved under: valid UTF-8 of at most 255 bytes, not blank, not
// "." or "..", without "/", "\", ":" and control characters.
bool validFileName(std::string_view name);

}  // namespace mervik::devserver
