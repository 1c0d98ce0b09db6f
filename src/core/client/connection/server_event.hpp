#pragma once
// The envelope of a server event: the few keys the backend reads. Everything else of an event
// is passed on untouched, and the event is never decoded as a whole for it.

#include <cstddef>
#include <forward_list>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace mervik {

// How deeply a server event may nest arrays and objects: far beyond anything the server sends,
// yet bounded. The envelope scan does not recurse, but the events the history mirrors and the
// ones whose deliveries are confirmed are decoded whole, and a decoded value is destroyed
// (and checked for finite numbers) recursively, one stack frame or two per level.
inline constexpr JsonLimits kServerEventLimits{.maxDepth = 4096};

// Views into the event's text (or, for texts written with escapes, into the ServerEvent
// itself); valid while both live. Missing keys read as empty. Movable, not copyable.
struct ServerEvent {
  ServerEvent() = default;
  ServerEvent(ServerEvent&&) = default;
  ServerEvent& operator=(ServerEvent&&) = default;
  ServerEvent(const ServerEvent&) = delete;
  ServerEvent& operator=(const ServerEvent&) = delete;

  std::string_view type;
  std::string_view self;
  bool attachmentCopies = false;
  bool attachmentCopyChecks = false;
  bool confirmDelivery = false;
  std::string_view chatRoom;
  std::string_view fileKey;
  std::string_view steamAudience;
  std::string_view subject;
  std::string_view name;
  std::size_t incoming = 0;  // number of incoming calls
  std::string_view friendId;
  bool hasAvatars = false;     // "avatars" (avatar key by friend id) is present
  std::string_view ownAvatar;  // its entry for friendId, when that is a text
  std::string_view key;
  std::string_view image;

  // The decoded texts of values written with escapes (node addresses survive moves).
  std::forward_list<std::string> unescaped;
};

// Reads the envelope of an event's JSON text (well-formed UTF-8, nested at most
// kServerEventLimits deep). Fails when the text is not one JSON object, or one of the
// envelope's keys holds a value of another type (null counts as missing; of repeated keys the
// last one counts, as in a parsed document).
[[nodiscard]] Result<ServerEvent> decodeServerEvent(std::string_view event);

}  // namespace mervik
