// Parsing arbitrary text never crashes; an accepted time formats to text that parses back to
// the same instant, and that text is the canonical form (it formats to itself).

#include <cstdlib>

#include "util/time_format.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto instant = mervik::parseRfc3339Instant(text);
  auto time = mervik::parseRfc3339(text);
  check(instant.has_value() || !time.has_value());
  if (time) {
    std::string formatted = mervik::formatRfc3339(*time);
    check(formatted == mervik::formatRfc3339(*instant));
    auto back = mervik::parseRfc3339(formatted);
    check(back.has_value() && *back == *time);
    check(mervik::formatRfc3339(*back) == formatted);
  }
  if (instant) {
    // An offset may carry year 1 back into year 0 or year 9999 on into 10000; those instants
    // have no text that parses.
    constexpr std::int64_t kYearOne = -62135596800;       // 0001-01-01T00:00:00Z
    constexpr std::int64_t kAfterYear9999 = 253402300800;  // 10000-01-01T00:00:00Z
    auto seconds = instant->seconds.time_since_epoch().count();
    auto back = mervik::parseRfc3339Instant(mervik::formatRfc3339(*instant));
    if (seconds >= kYearOne && seconds < kAfterYear9999) check(back.has_value() && *back == *instant);
  }
  return 0;
}
