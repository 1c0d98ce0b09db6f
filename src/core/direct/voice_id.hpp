#pragma once
// Voice ids: 12 bytes that the server assigns to each participant of a voice room, written as 24
// lower-case hexadecimal digits in JSON and as the raw bytes in packet headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace mervik::direct {

inline constexpr std::size_t kVoiceIdSize = 12;
using RawVoiceId = std::array<std::uint8_t, kVoiceIdSize>;

// True when `text` is exactly 24 lower-case hex digits. Upper case is refused: ids are looked up
// by the lower-case text taken from packet headers, so another spelling could never match.
bool isVoiceId(std::string_view text);
// The 12 bytes of a textual id, or nullopt when isVoiceId(text) is false.
std::optional<RawVoiceId> rawVoiceId(std::string_view text);
// The textual form of 12 raw bytes (the caller guarantees the size).
std::string voiceIdText(ByteView raw);

}  // namespace mervik::direct
