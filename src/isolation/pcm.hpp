#pragma once
// Audio across the bridge: standard Base64 of 16-bit little-endian signed samples; inside, 32-bit
// floats (sample ÷ 32,768).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace mervik::isolation {

extern const Error errAudioTooLong;  // "Слишком длинная аудиозапись"
extern const Error errBadAudio;      // "Некорректная аудиозапись"

// The samples of `text`, which must hold between `minSamples` and `maxSamples` of them. A text
// longer than the padded Base64 of 2 × maxSamples bytes is refused before it is decoded.
[[nodiscard]] Result<std::vector<float>> decodePCM(std::string_view text, std::size_t minSamples, std::size_t maxSamples);

// The bridge form of `samples`: each one times 32,768, clamped to the 16-bit range and rounded
// to nearest with halves away from zero (a NaN counts as silence).
std::string encodePCM(std::span<const float> samples);

}  // namespace mervik::isolation
