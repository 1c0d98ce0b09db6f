#include "isolation/pcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "util/base64.hpp"

namespace mervik::isolation {

const Error errAudioTooLong("Слишком длинная аудиозапись");
const Error errBadAudio("Некорректная аудиозапись");

Result<std::vector<float>> decodePCM(std::string_view text, std::size_t minSamples, std::size_t maxSamples) {
  const std::size_t maxBytes = 2 * maxSamples;
  if (text.size() > (maxBytes + 2) / 3 * 4) return fail(errAudioTooLong);
  auto bytes = base64Decode(text);
  if (!bytes || bytes->size() % 2 != 0) return fail(errBadAudio);
  const std::size_t count = bytes->size() / 2;
  if (count < minSamples || count > maxSamples) return fail(errBadAudio);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>((*bytes)[2 * i]) |
                                                 static_cast<std::uint16_t>((*bytes)[2 * i + 1]) << 8);
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

std::string encodePCM(std::span<const float> samples) {
  Bytes out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double scaled = std::isnan(samples[i]) ? 0.0 : std::clamp(static_cast<double>(samples[i]) * 32768.0, -32768.0, 32767.0);
    const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::round(scaled)));
    out[2 * i] = static_cast<std::uint8_t>(value & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return base64Encode(out);
}

}  // namespace mervik::isolation
