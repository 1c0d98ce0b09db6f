/*
 * Checks RFC 3339 formatting and parsing against fixed tables, then against each other with random
 * times. Two time representations are involved: system_clock::time_point, with a limited year
 * range, and UtcInstant, which keeps seconds and nanoseconds apart and reaches from year 1 to
 * 9999. Malformed text goes through the instant parser, so a refusal there cannot come from the
 * narrower range of time_point.
 */
#include "util/time_format.hpp"

#include <gtest/gtest.h>

#include <random>

namespace mervik {
namespace {

using namespace std::chrono;
using std::chrono::year;

// Builds expected values with calendar arithmetic, independently of the code under test. Adding
// nanoseconds makes the sum a nanosecond duration, so this compiles only where system_clock ticks
// at least that finely.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t nanos = 0) {
  return system_clock::time_point(sys_days(year(y) / month(m) / day(d)).time_since_epoch() + hours(hh) +
                                  minutes(mm) + seconds(ss) + nanoseconds(nanos));
}

struct FormatCase {
  system_clock::time_point time;
  const char* want;
};

TEST(FormatRfc3339, WritesUtcWithTrimmedFraction) {
  // Trailing zeros of the fraction go but leading ones stay: 120'000'000 ns prints .12 and 10'000
  // ns prints .00001. Times before 1970 must round down to the second: 500 ms before the epoch is
  // second -1 plus .5, hence 23:59:59.5 and not a negative fraction.
  const FormatCase cases[] = {
      {at(2024, 3, 5, 7, 8, 9, 120'000'000), "2024-03-05T07:08:09.12Z"},
      {at(2024, 3, 5, 7, 8, 9), "2024-03-05T07:08:09Z"},
      {at(2024, 3, 5, 7, 8, 9, 1), "2024-03-05T07:08:09.000000001Z"},
      {at(2024, 3, 5, 7, 8, 9, 999'999'999), "2024-03-05T07:08:09.999999999Z"},
      {at(2024, 3, 5, 7, 8, 9, 500'000'000), "2024-03-05T07:08:09.5Z"},
      {at(2024, 3, 5, 7, 8, 9, 10'000), "2024-03-05T07:08:09.00001Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - milliseconds(500), "1969-12-31T23:59:59.5Z"},
      {system_clock::time_point{} - nanoseconds(1), "1969-12-31T23:59:59.999999999Z"},
      {at(1900, 1, 1, 0, 0, 0), "1900-01-01T00:00:00Z"},
      {at(2000, 2, 29, 23, 59, 59), "2000-02-29T23:59:59Z"},
      {at(2262, 1, 1, 0, 0, 0), "2262-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRfc3339(c.time), c.want);
}

TEST(FormatRfc3339, InstantCoversYearsOneToNineThousand) {
  // The seconds are the first of year 1 and the last of year 9999, both outside a 64-bit
  // nanosecond count.
  EXPECT_EQ(formatRfc3339(UtcInstant{sys_seconds(seconds(-62135596800)), 0}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRfc3339(UtcInstant{sys_seconds(seconds(253402300799)), 999'999'999}),
            "9999-12-31T23:59:59.999999999Z");
}

struct ParseCase {
  const char* text;
  system_clock::time_point want;
};

TEST(ParseRfc3339, AcceptsFractionsAndConvertsOffsetsToUtc) {
  // UTC is the written time minus the offset, so +03:00 turns 07:08:09 into 04:08:09 and -01:15
  // turns it into 08:23:09. Several rows make that step cross a day, month or year boundary, such
  // as +23:59, which lands on 4 March at 07:09:09.
  const ParseCase cases[] = {
      {"2024-03-05T07:08:09Z", at(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05T07:08:09.12Z", at(2024, 3, 5, 7, 8, 9, 120'000'000)},
      {"2024-03-05T07:08:09.120Z", at(2024, 3, 5, 7, 8, 9, 120'000'000)},
      {"2024-03-05T07:08:09.000Z", at(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05T07:08:09.000000001Z", at(2024, 3, 5, 7, 8, 9, 1)},
      {"2024-03-05T07:08:09.987654321Z", at(2024, 3, 5, 7, 8, 9, 987'654'321)},
      {"2024-03-05T07:08:09+03:00", at(2024, 3, 5, 4, 8, 9)},
      {"2024-03-05T07:08:09.5-01:15", at(2024, 3, 5, 8, 23, 9, 500'000'000)},
      {"2024-12-31T22:00:00-05:30", at(2025, 1, 1, 3, 30, 0)},
      {"2024-03-01T00:30:00+01:00", at(2024, 2, 29, 23, 30, 0)},
      {"2024-03-05T07:08:09-00:00", at(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05T07:08:09+23:59", at(2024, 3, 4, 7, 9, 9)},
      {"1970-01-01T00:00:00Z", system_clock::time_point{}},
      {"1969-12-31T23:59:59.75Z", system_clock::time_point{} - milliseconds(250)},
      {"1700-06-15T12:00:00Z", at(1700, 6, 15, 12, 0, 0)},
      {"2000-02-29T00:00:00Z", at(2000, 2, 29, 0, 0, 0)},
      {"2024-01-31T23:59:59Z", at(2024, 1, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    auto got = parseRfc3339(c.text);
    // The message is evaluated only on failure, so error() is not called on a result that holds a
    // value. Stopping here also protects the dereference below.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseRfc3339, InstantCoversYearsOneToNineThousand) {
  auto first = parseRfc3339Instant("0001-01-01T00:00:00Z");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->seconds.time_since_epoch().count(), -62135596800);
  EXPECT_EQ(first->nanos, 0u);
  auto last = parseRfc3339Instant("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->seconds.time_since_epoch().count(), 253402300799);
  EXPECT_EQ(last->nanos, 999'999'999u);
  // The offset moves this instant 30 minutes, 1800 seconds, before year 1 and it is still
  // accepted, so the year limit applies to the written date, not to the UTC result. The fraction
  // stays a positive 500'000'000.
  auto shifted = parseRfc3339Instant("0001-01-01T00:00:00.5+00:30");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(shifted->seconds.time_since_epoch().count(), -62135596800 - 1800);
  EXPECT_EQ(shifted->nanos, 500'000'000u);
}

TEST(ParseRfc3339, TimePointRefusesInstantsItCannotHold) {
  // A signed 64-bit nanosecond count spans roughly 1677 to 2262. Each text must still parse as an
  // instant, which shows that the refusal is about range and not syntax.
  for (const char* text : {"0001-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "2300-01-01T00:00:00Z",
                           "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(parseRfc3339(text).has_value()) << text;
    EXPECT_TRUE(parseRfc3339Instant(text).has_value()) << text;
  }
}

TEST(ParseRfc3339, RefusesMalformedAndImpossibleTimes) {
  // Some rows pair with accepted ones: 1900-02-29 fails while 2000-02-29 passes, because a century
  // year is leap only when divisible by 400. Second 60 is refused, so leap seconds are not
  // representable here.
  const char* const cases[] = {
      "",
      "2024-03-05",
      "2024-03-05T07:08Z",
      "2024-03-05T07:08:09",           // no zone
      "2024-03-05T07:08:09.Z",         // dot without digits
      "2024-03-05T07:08:09.1234567890Z",  // ten digits
      "2024-03-05T07:08:09Zx",
      "2024-03-05T07:08:09ZZ",
      "2024-03-05T07:08:09+03:00 ",
      " 2024-03-05T07:08:09Z",
      "2024-03-05t07:08:09Z",
      "2024-03-05 07:08:09Z",
      "2024-03-05T07:08:09z",
      "2024-3-05T07:08:09Z",
      "24-03-05T07:08:09Z",
      "2024/03/05T07:08:09Z",
      "2024-03-05T07.08.09Z",
      "+2024-03-05T07:08:09Z",
      "2024-03-05T07:08:09+0300",
      "2024-03-05T07:08:09+03",
      "2024-03-05T07:08:09+03:0",
      "2024-03-05T07:08:09+24:00",
      "2024-03-05T07:08:09+03:60",
      "2024-03-05T07:08:09.5",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "0000-01-01T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:60Z",
      "2024-01-01T-1:00:00Z",
  };
  for (const char* text : cases) {
    auto got = parseRfc3339Instant(text);
    EXPECT_FALSE(got.has_value()) << '"' << text << '"';
    // EXPECT_FALSE does not stop the test, so this guard keeps error() from being read on a result
    // that wrongly succeeded.
    if (!got) {
      // rfind with position 0 can match only at the start, making this a prefix check.
      EXPECT_EQ(got.error().text().rfind("invalid time", 0), 0u) << got.error().text();
    }
  }
}

TEST(Rfc3339, FormattedTimesParseBack) {
  // The fixed seed repeats the same times on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937_64 rng(20240305);
  // 1678..2261, where system_clock::time_point can hold every instant.
  std::uniform_int_distribution<std::int64_t> ticks(-9'000'000'000'000'000'000, 9'000'000'000'000'000'000);
  for (int i = 0; i < 2000; ++i) {
    system_clock::time_point t{system_clock::duration(ticks(rng))};
    // A random tick falls on a whole second about once in 10^9, so every third value is rounded
    // down to exercise output without a fraction.
    if (i % 3 == 0) t = floor<seconds>(t);
    auto back = parseRfc3339(formatRfc3339(t));
    ASSERT_TRUE(back.has_value()) << formatRfc3339(t);
    ASSERT_EQ(*back, t) << formatRfc3339(t);
  }
}

}  // namespace
}  // namespace mervik
