#pragma once
// The voice rule: whether a byte stream is one well-formed Ogg stream carrying Opus.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

// A byte stream read front to back: fills the start of `out` (never more than out.size()
// bytes) and returns how many bytes it wrote; 0 means the stream has ended; an Error means the
// read failed. The caller owns whatever the function refers to.
using ByteReader = std::function<Result<std::size_t>(std::span<std::uint8_t> out)>;

// How many bytes ValidVoice asks `read` for at a time.
inline constexpr std::size_t kVoiceReadBuffer = 4096;

// True when the stream holds exactly one Ogg stream of Opus and nothing after it: a first page
// of 47 bytes (version 0, header type 2 alone, one 19-byte segment) holding an OpusHead of
// version 1 with 1 or 2 channels and mapping family 0; then pages of that serial number with
// sequence numbers 1, 2, ... in order; page 1's body starting with "OpusTags"; and an
// end-of-stream page that is page 2 or later with a non-zero granule position. Page checksums
// and audio packets are not examined. A read error or a short read refuses the stream. The
// stream is read in pieces of at most kVoiceReadBuffer bytes; bodies are skipped, not kept.
[[nodiscard]] bool ValidVoice(const ByteReader& read);

// ValidVoice over bytes already in memory.
[[nodiscard]] bool ValidVoice(ByteView bytes);

}  // namespace mervik
