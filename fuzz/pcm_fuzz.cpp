// Audio from the bridge: decoding any text never crashes, keeps to the sample limits, and what it
// accepts encodes back to the same text (the decoding is strict, the samples are exact).

#include <cstdint>
#include <cstdlib>

#include "isolation/pcm.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto samples = mervik::isolation::decodePCM(text, 1, 9'600);
  if (samples) {
    check(!samples->empty() && samples->size() <= 9'600);
    for (float s : *samples) check(s >= -1.0f && s < 1.0f);
    check(mervik::isolation::encodePCM(*samples) == text);
  }
  return 0;
}
