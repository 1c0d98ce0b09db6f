#pragma once
// The few fields of an outgoing command that the voice session looks at, and the one change it
// makes to a join: the transport's public key as "voiceKey".

#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

struct VoiceCommand {
  std::string type;
  std::string room;
  std::string from;
  bool enabled = false;
  bool experimental = false;
  bool muted = false;
};

// The fields of `command` (keys matched regardless of letter case; missing or null ones read as
// empty or false); nullopt when it is not a JSON object or one of them has another JSON type,
// which the caller sends on unchanged.
std::optional<VoiceCommand> decodeVoiceCommand(std::string_view command);

// `command` (a JSON object) with "voiceKey" set to the standard Base64 of `publicKey`, written
// again with its members sorted by name (values as they were). Fails when it is not an object.
[[nodiscard]] Result<std::string> withVoiceKey(std::string_view command, ByteView publicKey);

}  // namespace mervik
