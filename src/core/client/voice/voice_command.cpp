/*
 * Reads and rewrites voice commands as JSON. Decoding copies a few typed members into a plain
 * struct and leaves the command alone; adding the key parses the text again and writes out a whole
 * new object.
 */
#include "core/client/voice/voice_command.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/object.hpp>

#include "util/base64.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

namespace json = boost::json;

// A member of a decoded record: absent and null read as the empty value, another type fails.
bool readString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = findMemberFold(o, key);
  // `out` is left untouched here, so the default set in VoiceCommand stands.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool readBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = findMemberFold(o, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

}  // namespace

std::optional<VoiceCommand> decodeVoiceCommand(std::string_view command) {
  auto parsed = parseJson(command);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& o = parsed->get_object();
  VoiceCommand out;
  // The first member of a wrong type rejects the whole command; a partly filled `out` is never
  // returned.
  if (!readString(o, "type", out.type) || !readString(o, "room", out.room) || !readString(o, "from", out.from) ||
      !readBool(o, "enabled", out.enabled) || !readBool(o, "experimental", out.experimental) ||
      !readBool(o, "muted", out.muted)) {
    return std::nullopt;
  }
  return out;
}

Result<std::string> withVoiceKey(std::string_view command, ByteView publicKey) {
  auto parsed = parseJson(command);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid JSON: not an object");
  json::object& o = parsed->get_object();
  // Overwrites a "voiceKey" already present, so the caller's own value under that name is not
  // sent.
  o["voiceKey"] = base64Encode(publicKey);
  // Sorted at the top level only, as a map of the members is written; nested values keep theirs.
  std::vector<const json::key_value_pair*> members;
  members.reserve(o.size());
  // The pointers refer into `o`, which must not change until the sorted copy is built.
  for (const auto& member : o) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); });
  // A Boost.JSON object keeps insertion order, so inserting in sorted order fixes the output:
  // members "type", "room" and the added "voiceKey" are written as room, type, voiceKey.
  json::object sorted;
  sorted.reserve(members.size());
  for (const json::key_value_pair* member : members) sorted.emplace(member->key(), member->value());
  return serializeJson(sorted);
}

}  // namespace mervik
