#include "app/voice_journals/record_time.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "util/time_format.hpp"

namespace mervik::journals {

std::string formatRecordTime(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  // RFC 3339 offsets have no seconds: the few historical zones with such offsets are shown at
  // the whole minute, and the reading matches the offset written, so the instant stays exact.
  const auto wholeMinutes = std::chrono::duration_cast<std::chrono::minutes>(offset);
  // The wall-clock reading at the offset, written as if it were UTC; the offset replaces "Z".
  std::string out = formatRfc3339(t + wholeMinutes);
  out.pop_back();
  if (wholeMinutes == std::chrono::minutes::zero()) return out + 'Z';
  // Zone offsets stay within a day, so the hours fit two digits.
  const long long minutes = wholeMinutes.count();
  const char sign = minutes < 0 ? '-' : '+';
  const long long magnitude = std::llabs(minutes) % (24 * 60);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, magnitude / 60, magnitude % 60);
  return out + buf;
}

std::string localRecordTime(std::chrono::system_clock::time_point t) {
  time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return formatRecordTime(t, std::chrono::seconds::zero());
  return formatRecordTime(t, std::chrono::seconds(local.tm_gmtoff));
}

}  // namespace mervik::journals
