#pragma once
// The records that describe files moving between users: a stored file, a sent file waiting in
// the sender's file buffer, the buffer itself, and sticker packs with their edit requests. They
// travel as JSON between the file service, the chat events and the page; toJson writes the
// members in their fixed order with the documented omissions, fromJson reads them back.
//
// Decoding follows the service's own decoders: member names match in any ASCII letter case (an
// exact match wins), absent or null members read as the zero value, unknown members are ignored,
// and a member of the wrong JSON type fails the whole record. A JSON null decodes as the empty
// record; anything else that is not an object fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/result.hpp"

namespace mervik {

// Files larger than this are never fetched automatically; the user asks for them.
inline constexpr std::int64_t kManualDownloadBytes = 31457280;  // 30 MiB
// Image attachments (and cached image copies): PNG or JPEG of at most this many bytes and
// pixels on each side.
inline constexpr std::size_t kImageAttachmentBytes = 102400;  // 100 KiB
inline constexpr std::uint32_t kImageAttachmentSide = 2048;
// Longest file name to send or save, in bytes of UTF-8.
inline constexpr std::size_t kFileNameMaxBytes = 255;
// Longest text of a voice reply, in bytes of UTF-8.
inline constexpr std::size_t kVoiceReplyMaxBytes = 524288;
// Longest name of a file in the outside sticker catalogue, in bytes.
inline constexpr std::size_t kCatalogFileMaxBytes = 128;

// The values of File::Kind.
inline constexpr std::string_view kKindDocument = "document";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindVoice = "voice";
inline constexpr std::string_view kKindSticker = "sticker";

// One stored file. JSON: "sha256" (omitted when empty), "kind" (omitted when empty), "id",
// "name", "size", "packId" (omitted when empty).
struct File {
  std::string SHA256;  // lowercase hex SHA-256 of the content (64 characters), when known
  std::string Kind;    // kKindDocument, kKindImage, kKindVoice or kKindSticker
  std::string ID;      // the file service's identifier: 24 lowercase hex characters
  std::string Name;    // shown to users and used when saving
  std::int64_t Size = 0;  // content length in bytes
  std::string PackID;  // sticker pack of a sticker

  // True when the file is too large to be fetched without the user asking (over 30 MiB).
  bool RequiresManualDownload() const { return Size > kManualDownloadBytes; }

  boost::json::object toJson() const;
  [[nodiscard]] static Result<File> fromJson(const boost::json::value& value);

  friend bool operator==(const File&, const File&) = default;
};

// A file the user sent that still waits in the file buffer for its recipients. JSON: the members
// of File at the same level, then "remaining", "expires", "roomId", "channelName", "roomName"
// (each omitted when empty), "call", "direct" (each omitted when false).
struct Outgoing : File {
  std::int64_t Remaining = 0;  // recipients that have not fetched it yet
  std::int64_t Expires = 0;    // when the service drops it, milliseconds since the Unix epoch
  std::string RoomID;          // room it was sent to
  std::string ChannelName;     // channel of that room
  std::string RoomName;
  bool Call = false;    // sent in a call's chat
  bool Direct = false;  // sent in a direct chat

  boost::json::object toJson() const;
  [[nodiscard]] static Result<Outgoing> fromJson(const boost::json::value& value);

  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

// The user's file buffer on the file service. JSON: "used", "limit", "incoming", "outgoing"
// (both lists always written, [] when empty), "stickers" (omitted when empty).
struct Buffer {
  std::int64_t Used = 0;   // bytes in use
  std::int64_t Limit = 0;  // bytes allowed
  std::vector<File> Incoming;                   // files waiting to be fetched
  std::vector<mervik::Outgoing> Outgoing;       // files sent and not yet fetched by everyone
  std::vector<File> Stickers;                   // the user's uploaded stickers

  boost::json::object toJson() const;
  [[nodiscard]] static Result<Buffer> fromJson(const boost::json::value& value);

  friend bool operator==(const Buffer&, const Buffer&) = default;
};

// The preview of a sticker pack. JSON: "files", "urls" (each omitted when empty).
struct StickerPackPreview {
  std::vector<File> Files;
  std::vector<std::string> URLs;

  boost::json::object toJson() const;
  [[nodiscard]] static Result<StickerPackPreview> fromJson(const boost::json::value& value);

  friend bool operator==(const StickerPackPreview&, const StickerPackPreview&) = default;
};

// A sticker pack. JSON: "id", "title", "urls" (omitted when empty), "preview" (omitted when
// absent), "public" (omitted when false), "sharedWith" (omitted when empty), "imported",
// "canUpdate" (each omitted when false), "author" (omitted when empty).
struct StickerPack {
  std::string ID;
  std::string Title;
  std::vector<std::string> URLs;  // sticker links
  std::optional<StickerPackPreview> Preview;  // a JSON null reads as absent
  bool Public = false;
  std::vector<std::string> SharedWith;  // friend ids
  bool Imported = false;
  bool CanUpdate = false;
  std::string Author;

  boost::json::object toJson() const;
  [[nodiscard]] static Result<StickerPack> fromJson(const boost::json::value& value);

  friend bool operator==(const StickerPack&, const StickerPack&) = default;
};

// The account's packs and its friends' packs. JSON: "owned", "friends" (both always written).
struct StickerPacks {
  std::vector<StickerPack> Owned;
  std::vector<StickerPack> Friends;

  boost::json::object toJson() const;
  [[nodiscard]] static Result<StickerPacks> fromJson(const boost::json::value& value);

  friend bool operator==(const StickerPacks&, const StickerPacks&) = default;
};

// One edit request for a sticker pack. JSON: "action", then "packId", "value", "room",
// "messageId" (each omitted when empty).
struct StickerPackEdit {
  std::string Action;
  std::string PackID;
  std::string Value;
  std::string Room;
  std::string MessageID;

  boost::json::object toJson() const;
  [[nodiscard]] static Result<StickerPackEdit> fromJson(const boost::json::value& value);

  friend bool operator==(const StickerPackEdit&, const StickerPackEdit&) = default;
};

}  // namespace mervik
