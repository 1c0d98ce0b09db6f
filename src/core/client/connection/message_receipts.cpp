/*
 * Builds the "delivered" command for an event by collecting its messages, dropping those that need
 * no confirmation and serializing the remaining ids. The event is read completely before anything
 * is decided, so one member of the wrong type suppresses the whole confirmation. Nothing is sent
 * or remembered here; the caller writes the returned text.
 */
#include "core/client/connection/message_receipts.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <vector>

#include "util/json.hpp"

namespace mervik {
namespace {

struct Message {
  std::string id;
  std::string friendId;
  std::string receipt;
};

// A text member or null; any other type makes the event unreadable.
bool readText(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = findMemberFold(o, key);
  // A missing or null member leaves `out` as it was, which is empty for the callers here.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool readMessage(const boost::json::value& v, Message& out) {
  // A null entry counts as a message with an empty id, which the filters below drop without
  // failing the event.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  return readText(o, "id", out.id) && readText(o, "friendId", out.friendId) && readText(o, "receipt", out.receipt);
}

}  // namespace

std::optional<std::string> deliveryConfirmation(const boost::json::value& event, const std::string& ownFriendId) {
  if (!event.is_object()) return std::nullopt;
  const auto& o = event.get_object();
  std::string room;
  if (!readText(o, "room", room)) return std::nullopt;

  std::vector<Message> messages;
  if (const auto* list = findMemberFold(o, "messages"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& item : list->get_array()) {
      Message m;
      if (!readMessage(item, m)) return std::nullopt;
      messages.push_back(std::move(m));
    }
  }
  Message single;
  if (const auto* one = findMemberFold(o, "message"); one != nullptr && !readMessage(*one, single)) {
    return std::nullopt;
  }
  if (room.empty() || ownFriendId.empty()) return std::nullopt;
  if (!single.id.empty()) messages.push_back(std::move(single));

  boost::json::array ids;
  for (const auto& m : messages) {
    // With own id "a", messages 1 from "b", 2 from "a" and 3 from "b" with a receipt give only
    // ["1"].
    if (!m.id.empty() && m.friendId != ownFriendId && m.receipt.empty()) ids.emplace_back(m.id);
  }
  if (ids.empty()) return std::nullopt;
  boost::json::object out;
  out["messageIds"] = std::move(ids);
  out["room"] = room;
  out["type"] = "delivered";
  return serializeJson(out);
}

}  // namespace mervik
