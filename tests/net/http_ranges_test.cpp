/*
 * Pins down how HTTP dates are written and read, and how conditional and range headers turn into a
 * status, a byte slice and response headers. The date tests check formatHttpDate and parseHttpDate
 * against fixed instants and against each other. The main range tests push a table of RangeCase
 * rows through one parameterised body, which builds the request, calls evaluateRangeRequest on the
 * same 1000-byte resource and compares the decision field by field. Separate edge tests cover an
 * empty resource, absent validators and header fields repeated up to 200 times.
 */
#include "net/http_ranges.hpp"

#include <gtest/gtest.h>

#include "net/http_date.hpp"

namespace mervik {
namespace {

using namespace std::chrono;

// Wed, 21 Oct 2015 07:28:00 GMT
const system_clock::time_point kModified = sys_days(year(2015) / October / 21) + hours(7) + minutes(28);
// Must name the same instant as kModified: it serves both as the expected Last-Modified value and
// as request input for the "same date" rows.
constexpr const char* kModifiedText = "Wed, 21 Oct 2015 07:28:00 GMT";

TEST(HttpDate, FormatsPreferredForm) {
  EXPECT_EQ(formatHttpDate(kModified), kModifiedText);
  // Fractions of a second are cut off, not rounded: 37.999 s is written as 37.
  EXPECT_EQ(formatHttpDate(sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37) +
                           milliseconds(999)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ParsesAllThreeForms) {
  const sys_seconds expected = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
  // The same instant in the fixed-length form, the RFC 850 form and the asctime form, which pads a
  // one-digit day with a second space.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto parsed = parseHttpDate(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  // A two-digit year of 69 has to land in 2069, not 1969. 1 January 2069 is a Tuesday, so this
  // also needs a weekday name that disagrees with the date to be accepted.
  auto twoDigit = parseHttpDate("Thursday, 01-Jan-69 00:00:00 GMT");
  ASSERT_TRUE(twoDigit);
  EXPECT_EQ(year_month_day(floor<days>(*twoDigit)).year(), year(2069));
  // The round trip is exact only because kModified falls on a whole second; the text form has no
  // room for a fraction.
  auto parsed = parseHttpDate(formatHttpDate(kModified));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, kModified);
}

TEST(HttpDate, RefusesMalformedDates) {
  // Near misses, mostly one defect each: no zone, a trailing blank, a day the month lacks, hour
  // 24, an unknown month, a one-digit day, a lowercase zone. Parsing must consume the whole text
  // and validate the calendar date, not just the shape.
  for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT ",
                           "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                           "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z",
                           "Sun, 06 Nov 1994 08:49:37 gmt", "Sun Nov 06 08:49:37 94"}) {
    // The quotes in the failure message make a trailing blank visible.
    EXPECT_FALSE(parseHttpDate(text)) << '"' << text << '"';
  }
}

struct RangeCase {
  // Becomes the test name suffix, so it must be unique in the table and use only letters, digits
  // and underscores.
  const char* name;
  const char* method;
  // A list rather than a map, so one row can send the same field twice, as IfNoneMatchTwoFields
  // does.
  std::vector<HttpHeader> headers;
  int status;
  // Offset and length describe the body slice: 0 and 1000 for a full 200, and both 0 for 304, 412
  // and 416.
  std::uint64_t offset;
  std::uint64_t length;
  const char* contentRange;  // nullptr = no such header
};

class RangeDecision : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeDecision, MatchesRfc9110) {
  const auto& c = GetParam();
  HttpHeaders request;
  for (const auto& h : c.headers) request.add(h.name, h.value);
  // The quotes belong to the tag, so request headers must carry them too in order to match.
  HttpResourceInfo resource{1000, "\"v1\"", kModified};
  auto d = evaluateRangeRequest(c.method, request, resource);
  EXPECT_EQ(d.status, c.status);
  EXPECT_EQ(d.offset, c.offset);
  EXPECT_EQ(d.length, c.length);
  auto contentRange = d.headers.get("Content-Range");
  if (c.contentRange == nullptr) {
    // The streamed dereference runs only when the check fails, which is exactly when a value is
    // present.
    EXPECT_FALSE(contentRange) << *contentRange;
  } else {
    // Stops the test here if the header is missing, as the next line dereferences it.
    ASSERT_TRUE(contentRange);
    EXPECT_EQ(*contentRange, c.contentRange);
  }
  // These three are expected with every status in the table, including 304, 412 and 416.
  EXPECT_EQ(d.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(d.headers.get("ETag"), "\"v1\"");
  EXPECT_EQ(d.headers.get("Last-Modified"), kModifiedText);
}

// One day either side of kModified, so each date condition can be tried as newer and as older.
const char* kLater = "Thu, 22 Oct 2015 07:28:00 GMT";
const char* kEarlier = "Tue, 20 Oct 2015 07:28:00 GMT";

// A malformed, multiple or foreign-unit range is ignored and gives a full 200, while a well-formed
// one that selects nothing gives 416. "bytes=-100" starts at 1000 - 100 = 900; "bytes=990-2000" is
// cut to byte 999, leaving 10 bytes. HugeStart exceeds 64 bits and must still count as past the
// end, not wrap or be taken as garbage. If-Match and If-Range need a strong tag, If-None-Match
// accepts a weak one. Preconditions are settled first, then 304, then If-Range, and only then the
// range.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeDecision,
    testing::Values(
        RangeCase{"Plain", "GET", {}, 200, 0, 1000, nullptr},
        RangeCase{"Closed", "GET", {{"Range", "bytes=0-99"}}, 206, 0, 100, "bytes 0-99/1000"},
        RangeCase{"OneByte", "GET", {{"Range", "BYTES=7-7"}}, 206, 7, 1, "bytes 7-7/1000"},
        RangeCase{"Open", "GET", {{"Range", "bytes=500-"}}, 206, 500, 500, "bytes 500-999/1000"},
        RangeCase{"Suffix", "GET", {{"Range", "bytes=-100"}}, 206, 900, 100, "bytes 900-999/1000"},
        RangeCase{"SuffixLongerThanResource", "GET", {{"Range", "bytes=-5000"}}, 206, 0, 1000, "bytes 0-999/1000"},
        RangeCase{"EndClamped", "GET", {{"Range", "bytes=990-2000"}}, 206, 990, 10, "bytes 990-999/1000"},
        RangeCase{"StartPastEnd", "GET", {{"Range", "bytes=1000-"}}, 416, 0, 0, "bytes */1000"},
        RangeCase{"HugeStart", "GET", {{"Range", "bytes=99999999999999999999999-"}}, 416, 0, 0, "bytes */1000"},
        RangeCase{"EmptySuffix", "GET", {{"Range", "bytes=-0"}}, 416, 0, 0, "bytes */1000"},
        RangeCase{"Reversed", "GET", {{"Range", "bytes=5-2"}}, 200, 0, 1000, nullptr},
        RangeCase{"Several", "GET", {{"Range", "bytes=0-1,5-6"}}, 200, 0, 1000, nullptr},
        RangeCase{"OtherUnit", "GET", {{"Range", "items=0-5"}}, 200, 0, 1000, nullptr},
        RangeCase{"Garbage", "GET", {{"Range", "bytes=abc"}}, 200, 0, 1000, nullptr},
        RangeCase{"HeadIgnoresRange", "HEAD", {{"Range", "bytes=0-9"}}, 200, 0, 1000, nullptr},
        RangeCase{"IfRangeTagFresh", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, 206, 0, 10,
                  "bytes 0-9/1000"},
        RangeCase{"IfRangeTagStale", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"v0\""}}, 200, 0, 1000, nullptr},
        RangeCase{"IfRangeWeakTag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "W/\"v1\""}}, 200, 0, 1000, nullptr},
        RangeCase{"IfRangeDateFresh", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kModifiedText}}, 206, 0, 10,
                  "bytes 0-9/1000"},
        RangeCase{"IfRangeDateStale", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kEarlier}}, 200, 0, 1000, nullptr},
        RangeCase{"IfRangeStaleBeatsUnsatisfiable", "GET", {{"Range", "bytes=5000-"}, {"If-Range", "\"v0\""}}, 200,
                  0, 1000, nullptr},
        RangeCase{"IfNoneMatchHit", "GET", {{"If-None-Match", "\"v1\""}}, 304, 0, 0, nullptr},
        RangeCase{"IfNoneMatchWeakHit", "GET", {{"If-None-Match", "W/\"v1\""}}, 304, 0, 0, nullptr},
        RangeCase{"IfNoneMatchList", "HEAD", {{"If-None-Match", "\"a\", \"v1\""}}, 304, 0, 0, nullptr},
        RangeCase{"IfNoneMatchTwoFields", "GET", {{"If-None-Match", "\"a\""}, {"If-None-Match", "\"v1\""}}, 304, 0,
                  0, nullptr},
        RangeCase{"IfNoneMatchStar", "GET", {{"If-None-Match", "*"}}, 304, 0, 0, nullptr},
        RangeCase{"IfNoneMatchMiss", "GET", {{"If-None-Match", "\"v0\""}}, 200, 0, 1000, nullptr},
        RangeCase{"IfNoneMatchUnsafeMethod", "POST", {{"If-None-Match", "\"v1\""}}, 412, 0, 0, nullptr},
        RangeCase{"IfNoneMatchBeforeRange", "GET", {{"If-None-Match", "\"v1\""}, {"Range", "bytes=0-9"}}, 304, 0,
                  0, nullptr},
        RangeCase{"IfModifiedSinceSame", "GET", {{"If-Modified-Since", kModifiedText}}, 304, 0, 0, nullptr},
        RangeCase{"IfModifiedSinceLater", "GET", {{"If-Modified-Since", kLater}}, 304, 0, 0, nullptr},
        RangeCase{"IfModifiedSinceEarlier", "GET", {{"If-Modified-Since", kEarlier}}, 200, 0, 1000, nullptr},
        RangeCase{"IfModifiedSinceInvalid", "GET", {{"If-Modified-Since", "yesterday"}}, 200, 0, 1000, nullptr},
        RangeCase{"IfModifiedSinceOnlyForGet", "POST", {{"If-Modified-Since", kLater}}, 200, 0, 1000, nullptr},
        RangeCase{"IfNoneMatchOverridesDate", "GET",
                  {{"If-None-Match", "\"v0\""}, {"If-Modified-Since", kLater}}, 200, 0, 1000, nullptr},
        RangeCase{"IfMatchHit", "GET", {{"If-Match", "\"v1\""}}, 200, 0, 1000, nullptr},
        RangeCase{"IfMatchStar", "PUT", {{"If-Match", "*"}}, 200, 0, 1000, nullptr},
        RangeCase{"IfMatchMiss", "GET", {{"If-Match", "\"v0\""}}, 412, 0, 0, nullptr},
        RangeCase{"IfMatchNeedsStrong", "GET", {{"If-Match", "W/\"v1\""}}, 412, 0, 0, nullptr},
        RangeCase{"IfUnmodifiedSinceEarlier", "GET", {{"If-Unmodified-Since", kEarlier}}, 412, 0, 0, nullptr},
        RangeCase{"IfUnmodifiedSinceSame", "GET", {{"If-Unmodified-Since", kModifiedText}}, 200, 0, 1000, nullptr},
        RangeCase{"IfMatchOverridesDate", "GET", {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", kEarlier}}, 200,
                  0, 1000, nullptr},
        RangeCase{"PreconditionBeats304", "GET", {{"If-Match", "\"v0\""}, {"If-None-Match", "\"v1\""}}, 412, 0, 0,
                  nullptr},
        RangeCase{"PreconditionBeatsRange", "GET", {{"If-Match", "\"v0\""}, {"Range", "bytes=0-9"}}, 412, 0, 0,
                  nullptr}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(RangeDecisionEdges, EmptyResourceAndMissingValidators) {
  HttpHeaders range;
  range.add("Range", "bytes=0-");
  // Position 0 already equals the size, so even "bytes=0-" selects nothing and yields 416.
  auto empty = evaluateRangeRequest("GET", range, HttpResourceInfo{0, "", std::nullopt});
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.headers.get("Content-Range"), "bytes */0");
  EXPECT_FALSE(empty.headers.has("ETag"));
  EXPECT_FALSE(empty.headers.has("Last-Modified"));

  // Without validators nothing matches a tag and dates cannot be compared.
  HttpHeaders conditional;
  conditional.add("If-None-Match", "\"v1\"");
  // The same date gives 412 in the table; here there is no modification time to hold against it,
  // so it must not block the response.
  conditional.add("If-Unmodified-Since", kEarlier);
  auto plain = evaluateRangeRequest("GET", conditional, HttpResourceInfo{10, "", std::nullopt});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.length, 10u);

  // Unlike If-None-Match, If-Match demands a match, so a resource without a tag fails it with 412.
  HttpHeaders ifMatch;
  ifMatch.add("If-Match", "\"v1\"");
  EXPECT_EQ(evaluateRangeRequest("GET", ifMatch, HttpResourceInfo{10, "", std::nullopt}).status, 412);
}

// Many condition fields (a request may repeat a field as often as it likes): the tags of the
// early ones must still be read correctly after the later ones are taken in.
TEST(RangeDecisionEdges, ManyRepeatedTagFields) {
  const HttpResourceInfo resource{100, "\"v1\"", std::nullopt};
  for (std::size_t fields : {1, 16, 17, 40, 200}) {
    HttpHeaders matching;
    // The matching tag goes in first, where it has the most later fields added after it. The loops
    // start at 1 because this field already counts towards the total.
    matching.add("If-Match", "\"v1\"");
    for (std::size_t i = 1; i < fields; ++i) matching.add("If-Match", "\"x" + std::to_string(i) + "\"");
    matching.add("If-None-Match", "\"v1\"");
    for (std::size_t i = 1; i < fields; ++i) matching.add("If-None-Match", "\"y" + std::to_string(i) + "\"");
    // 304 proves both lists were read correctly: losing the If-Match tag would give 412, losing
    // the If-None-Match tag 200.
    EXPECT_EQ(evaluateRangeRequest("GET", matching, resource).status, 304) << fields;

    // The opposite check: none of the tags equals "v1", so a 304 or 200 here would mean a false
    // match.
    HttpHeaders missing;
    for (std::size_t i = 0; i < fields; ++i) missing.add("If-Match", "\"z" + std::to_string(i) + "\"");
    EXPECT_EQ(evaluateRangeRequest("GET", missing, resource).status, 412) << fields;
  }
}

}  // namespace
}  // namespace mervik
