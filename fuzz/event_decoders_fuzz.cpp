// The parts of server events and of the page's commands the backend decodes beyond the
// envelope, on any bytes: the delivery confirmation of a message event, the voice fields of a
// "state" (protocol version and direct transport configuration) and the voice command the page
// sends, with the public key set into a join. None crashes; a confirmation names only messages
// of the event with an id, from somebody else, without a receipt, in the event's room; a command
// with its voice key still decodes to the same fields and carries the key.

#include <cstdlib>
#include <set>
#include <string>

#include "core/client/connection/message_receipts.hpp"
#include "core/client/connection/server_event.hpp"
#include "core/client/voice/voice_command.hpp"
#include "core/direct/config.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The ids of the event's messages that a confirmation may name.
std::set<std::string> confirmableIds(const boost::json::object& event, const std::string& own) {
  std::set<std::string> ids;
  auto consider = [&](const boost::json::value& v) {
    if (!v.is_object()) return;
    const auto* id = mervik::findMemberFold(v.get_object(), "id");
    const auto* from = mervik::findMemberFold(v.get_object(), "friendId");
    if (id != nullptr && id->is_string() && !(from != nullptr && from->is_string() && from->get_string() == own)) {
      ids.emplace(id->get_string());
    }
  };
  if (const auto* list = mervik::findMemberFold(event, "messages"); list != nullptr && list->is_array()) {
    for (const auto& item : list->get_array()) consider(item);
  }
  if (const auto* one = mervik::findMemberFold(event, "message"); one != nullptr) consider(*one);
  return ids;
}

bool foldDuplicates(const boost::json::object& object) {
  std::set<std::string> seen;
  for (const auto& member : object) {
    std::string folded(member.key());
    for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!seen.insert(folded).second) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = mervik::parseJson(text, mervik::kServerEventLimits);
  if (parsed) {
    const std::string own = "friend-me";
    if (auto confirmation = mervik::deliveryConfirmation(*parsed, own)) {
      auto answer = mervik::parseJson(*confirmation);
      check(answer && answer->is_object());
      const auto& o = answer->get_object();
      check(o.at("type") == "delivered");
      const auto* room = mervik::findMemberFold(parsed->get_object(), "room");
      check(room != nullptr && room->is_string() && o.at("room") == *room && !room->get_string().empty());
      const auto allowed = confirmableIds(parsed->get_object(), own);
      check(!o.at("messageIds").get_array().empty());
      for (const auto& id : o.at("messageIds").get_array()) {
        check(id.is_string() && !id.get_string().empty() && allowed.contains(std::string(id.get_string())));
      }
    }
    check(!mervik::deliveryConfirmation(*parsed, ""));
    if (parsed->is_object()) {
      (void)mervik::jsonInt64(mervik::findMemberFold(parsed->get_object(), "voiceProtocol"));
      if (const auto* direct = mervik::findMemberFold(parsed->get_object(), "direct")) {
        (void)mervik::direct::decodeConfig(*direct);
      }
    }
  }

  const auto command = mervik::decodeVoiceCommand(text);
  if (command) check(parsed && parsed->is_object());
  const std::uint8_t key[32] = {1, 2, 3};
  auto keyed = mervik::withVoiceKey(text, mervik::ByteView(key, sizeof key));
  check(keyed.has_value() == (parsed && parsed->is_object()));
  if (keyed) {
    auto again = mervik::parseJson(*keyed, mervik::kServerEventLimits);
    check(again && again->is_object());
    const auto* voiceKey = again->get_object().if_contains("voiceKey");
    check(voiceKey && voiceKey->is_string() && voiceKey->get_string() == mervik::base64Encode(mervik::ByteView(key, sizeof key)));
    const auto recoded = mervik::decodeVoiceCommand(*keyed);
    // Keys that differ only in letter case are ambiguous, and sorting reorders them.
    if (command && recoded && !foldDuplicates(parsed->get_object())) {
      check(recoded->type == command->type && recoded->room == command->room && recoded->muted == command->muted);
    }
  }
  return 0;
}
