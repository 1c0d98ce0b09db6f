/*
 * Converts voice ids between text and raw bytes; the check of the text guards the decoding.
 */
#include "core/direct/voice_id.hpp"

#include <algorithm>

#include "util/hex.hpp"

namespace mervik::direct {

bool isVoiceId(std::string_view text) { return isLowerHex(text, 2 * kVoiceIdSize); }

std::optional<RawVoiceId> rawVoiceId(std::string_view text) {
  if (!isVoiceId(text)) return std::nullopt;
  const Result<Bytes> bytes = hexDecode(text);
  if (!bytes || bytes->size() != kVoiceIdSize) return std::nullopt;
  RawVoiceId raw{};
  std::copy(bytes->begin(), bytes->end(), raw.begin());
  return raw;
}

// `raw` must hold at least 12 bytes, as `first` does not check; further bytes are ignored.
std::string voiceIdText(ByteView raw) { return hexEncode(raw.first(kVoiceIdSize)); }

}  // namespace mervik::direct
