/*
 * Checks that a record time is written as the wall clock at a given offset from UTC, and that the
 * local form parses back to the same instant.
 */
#include "app/voice_journals/record_time.hpp"

#include <gtest/gtest.h>

#include "util/time_format.hpp"

namespace mervik::journals {
namespace {

using namespace std::chrono;

TEST(RecordTime, WallClockAtTheOffsetWithFraction) {
  // 2027-01-03T14:29:14.123456789Z
  const system_clock::time_point t =
      system_clock::time_point(sys_days(2027y / January / 3).time_since_epoch()) + 14h + 29min + 14s + 123456789ns;
  struct Case {
    seconds offset;
    const char* text;
  };
  // The offset is cut to whole minutes before it is applied: at -14:29:30 the time 14:29:14
  // becomes 00:00:14, not 23:59:44 of the day before. At +10:45 the date moves to the next day.
  const Case cases[] = {
      {0s, "2027-01-03T14:29:14.123456789Z"},
      {3h, "2027-01-03T17:29:14.123456789+03:00"},
      {-(5h + 30min), "2027-01-03T08:59:14.123456789-05:30"},
      {10h + 45min, "2027-01-04T01:14:14.123456789+10:45"},
      {-(14h + 29min + 30s), "2027-01-03T00:00:14.123456789-14:29"},  // seconds of an offset are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(formatRecordTime(t, c.offset), c.text) << c.offset.count();
  // Trailing zeros of the fraction are cut, and a zero fraction goes together with its dot.
  EXPECT_EQ(formatRecordTime(t - 123456789ns + 500ms, 1h), "2027-01-03T15:29:14.5+01:00");
  EXPECT_EQ(formatRecordTime(t - 123456789ns, 1h), "2027-01-03T15:29:14+01:00");
}

TEST(RecordTime, LocalTimeNamesTheSameInstant) {
  const auto now = system_clock::now();
  const auto text = localRecordTime(now);
  auto parsed = parseRfc3339(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(*parsed, now) << text;
}

}  // namespace
}  // namespace mervik::journals
