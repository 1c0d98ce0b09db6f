/*
 * Reads the envelope of a server event in one scan that records the span of each known key, then
 * checks the types and fills a ServerEvent from those spans. Texts without escapes stay views into
 * the caller's buffer; the others are decoded into storage the event owns. The caller must
 * therefore keep the event text alive and unchanged while it uses the result.
 */
#include "core/client/connection/server_event.hpp"

#include <array>
#include <optional>

#include "util/json_scan.hpp"

namespace mervik {
namespace {

const Error errNotEnvelope("server event is not an event object");

// The values index both kKeyNames and the `found` array, so the order here must match the names
// below; kKeyCount stays last as the size.
enum Key : std::size_t {
  kType,
  kSelf,
  kAttachmentCopies,
  kAttachmentCopyChecks,
  kConfirmDelivery,
  kChatRoom,
  kFileKey,
  kSteamAudience,
  kSubject,
  kName,
  kIncoming,
  kFriendId,
  kAvatars,
  kKey,
  kImage,
  kKeyCount,
};

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "type",     "self",    "attachmentCopies", "attachmentCopyChecks", "confirmDelivery",
    "chatRoom", "fileKey", "steamAudience",    "subject",              "name",
    "incoming", "friendId", "avatars",         "key",                  "image",
};

// Names match exactly, including case; unknown ones give nullopt and are ignored by the scan.
std::optional<std::size_t> keyOf(std::string_view name) {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
    if (kKeyNames[i] == name) return i;
  }
  return std::nullopt;
}

// The value of one key: absent until seen; null reads as absent.
using Found = std::optional<JsonSpan>;

bool present(const Found& value) { return value && value->kind != JsonKind::Null; }

// Leaves `out` empty for a missing or null value and fails on any type but string. The span
// includes its quotes, so "state" is cut by one character at each end.
bool text(const Found& value, ServerEvent& event, std::string_view& out) {
  if (!present(value)) return true;
  if (value->kind != JsonKind::String) return false;
  if (value->text.find('\\') == std::string_view::npos) {
    out = value->text.substr(1, value->text.size() - 2);
    return true;
  }
  // A list node never moves when another is added, so views into texts decoded earlier stay valid.
  event.unescaped.emplace_front();
  out = jsonStringText(*value, event.unescaped.front());
  return true;
}

bool flag(const Found& value, bool& out) {
  if (!present(value)) return true;
  if (value->kind != JsonKind::Bool) return false;
  out = value->text == "true";
  return true;
}

// The entry of "avatars" for the user's own friend id; every entry must be a text or null.
bool ownAvatar(const JsonSpan& avatars, ServerEvent& event) {
  Found own;
  bool texts = true;
  auto scanned = scanJsonObject(avatars.text, [&](std::string_view friendId, const JsonSpan& value) {
    // The callback only notes a wrong type; the result is judged after the scan has also proved
    // the object well formed.
    if (value.kind != JsonKind::String && value.kind != JsonKind::Null) texts = false;
    // Overwriting lets the last of repeated entries count, even when it is null and so leaves no
    // own avatar.
    if (friendId == event.friendId) own = value;
  }, kServerEventLimits);
  if (!scanned || !texts) return false;
  if (own && own->kind == JsonKind::String) return text(own, event, event.ownAvatar);
  return true;
}

}  // namespace

Result<ServerEvent> decodeServerEvent(std::string_view event) {
  std::array<Found, kKeyCount> found;
  auto scanned = scanJsonObject(event, [&](std::string_view name, const JsonSpan& value) {
    // Later spans replace earlier ones, so only the last value of a repeated key is type-checked.
    if (auto key = keyOf(name)) found[*key] = value;
  }, kServerEventLimits);
  if (!scanned) return fail(errNotEnvelope);

  ServerEvent e;
  // friendId has to be filled here, before ownAvatar() compares the "avatars" entries with it.
  bool ok = text(found[kType], e, e.type) && text(found[kSelf], e, e.self) &&
            flag(found[kAttachmentCopies], e.attachmentCopies) &&
            flag(found[kAttachmentCopyChecks], e.attachmentCopyChecks) &&
            flag(found[kConfirmDelivery], e.confirmDelivery) && text(found[kChatRoom], e, e.chatRoom) &&
            text(found[kFileKey], e, e.fileKey) && text(found[kSteamAudience], e, e.steamAudience) &&
            text(found[kSubject], e, e.subject) && text(found[kName], e, e.name) &&
            text(found[kFriendId], e, e.friendId) && text(found[kKey], e, e.key) && text(found[kImage], e, e.image);
  if (!ok) return fail(errNotEnvelope);
  if (const Found& incoming = found[kIncoming]; present(incoming)) {
    if (incoming->kind != JsonKind::Array) return fail(errNotEnvelope);
    // Only the size found by the scan is kept; the entries themselves are not decoded.
    e.incoming = incoming->size;
  }
  if (const Found& avatars = found[kAvatars]; present(avatars)) {
    if (avatars->kind != JsonKind::Object || !ownAvatar(*avatars, e)) return fail(errNotEnvelope);
    e.hasAvatars = true;
  }
  return e;
}

}  // namespace mervik
