/*
 * Picks the envelope keys out of a decoded event without copying text: the result holds views and
 * a pointer into the JSON value passed in. Two helpers read the plain keys, and the call and
 * avatar containers are checked by hand. One value of the wrong type rejects the whole event.
 */
#include "core/client/server_event.hpp"

namespace mervik {
namespace {

const Error errNotEnvelope("server event is not an event object");

// Returns false only for a wrong type. A missing or null key leaves `out` as it was, so the
// struct's default stands.
bool text(const boost::json::object& o, std::string_view key, std::string_view& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = it->value().get_string();
  return true;
}

bool flag(const boost::json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().get_bool();
  return true;
}

}  // namespace

Result<ServerEvent> decodeServerEvent(const boost::json::value& event) {
  if (!event.is_object()) return fail(errNotEnvelope);
  const auto& o = event.get_object();
  ServerEvent e;
  bool ok = text(o, "type", e.type) && text(o, "self", e.self) && flag(o, "attachmentCopies", e.attachmentCopies) &&
            flag(o, "attachmentCopyChecks", e.attachmentCopyChecks) && flag(o, "confirmDelivery", e.confirmDelivery) &&
            text(o, "chatRoom", e.chatRoom) && text(o, "fileKey", e.fileKey) &&
            text(o, "steamAudience", e.steamAudience) && text(o, "subject", e.subject) && text(o, "name", e.name) &&
            text(o, "friendId", e.friendId) && text(o, "key", e.key) && text(o, "image", e.image);
  if (!ok) return fail(errNotEnvelope);
  if (auto it = o.find("incoming"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return fail(errNotEnvelope);
    // Only the number of entries is taken; their contents are not checked.
    e.incoming = it->value().get_array().size();
  }
  if (auto it = o.find("avatars"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return fail(errNotEnvelope);
    // Checked here so that readers of `avatars` meet only strings and nulls.
    for (const auto& member : it->value().get_object()) {
      if (!member.value().is_string() && !member.value().is_null()) return fail(errNotEnvelope);
    }
    e.avatars = &it->value().get_object();
  }
  return e;
}

}  // namespace mervik
