/*
 * Converts between UTC instants and RFC 3339 text. Both directions work on whole seconds plus a
 * non-negative nanosecond part; the system_clock overloads only split or join the two. Parsing
 * reads the date and time at fixed positions first, then moves a cursor over the optional fraction
 * and the zone, and the cursor must finish exactly at the end of the text.
 */
#include "util/time_format.hpp"

#include <cstdio>
#include <limits>
#include <optional>

namespace mervik {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Takes digits only, so a sign or space inside a field is refused, and gives nullopt when the text
// ends before the field does. Callers ask for at most four digits, so `v` cannot overflow.
std::optional<int> readDigits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool hasChar(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

Error timeError(std::string_view text, std::string_view why) {
  constexpr std::size_t kShown = 64;  // keeps a hostile input from bloating the message
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return Error("invalid time \"" + shown + "\": " + std::string(why));
}

}  // namespace

std::string formatRfc3339(const UtcInstant& t) {
  // Floor rather than truncation: one second before the epoch gives 1969-12-31 and an `inDay` of
  // 86399, not a negative time of day.
  sys_days day = std::chrono::floor<days>(t.seconds);
  std::chrono::year_month_day ymd(day);
  auto inDay = (t.seconds - day).count();  // 0–86399
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60),
                        static_cast<int>(inDay % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", static_cast<unsigned>(t.nanos));
    // 120000000 prints as ".120000000" and is cut to ".12". The loop stops at a non-zero digit,
    // which exists because `nanos` is not zero here.
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out += 'Z';
  return out;
}

std::string formatRfc3339(std::chrono::system_clock::time_point t) {
  // Floor keeps the remainder non-negative before 1970: -0.25 s becomes second -1 plus 750000000
  // ns, which fits the unsigned `nanos`.
  auto whole = std::chrono::floor<seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count();
  return formatRfc3339(UtcInstant{std::chrono::sys_seconds(whole.time_since_epoch()),
                                  static_cast<std::uint32_t>(nanos)});
}

Result<UtcInstant> parseRfc3339Instant(std::string_view text) {
  // The fields can be read before the separators are checked because readDigits does its own
  // bounds check; a short text just leaves some of them empty.
  auto year = readDigits(text, 0, 4);
  auto month = readDigits(text, 5, 2);
  auto day = readDigits(text, 8, 2);
  auto hour = readDigits(text, 11, 2);
  auto minute = readDigits(text, 14, 2);
  auto second = readDigits(text, 17, 2);
  if (!year || !hasChar(text, 4, '-') || !month || !hasChar(text, 7, '-') || !day || !hasChar(text, 10, 'T') ||
      !hour || !hasChar(text, 13, ':') || !minute || !hasChar(text, 16, ':') || !second) {
    return fail(timeError(text, "want YYYY-MM-DDTHH:MM:SS"));
  }
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  // std::chrono counts year 0 as valid, so it is excluded by hand; ok() covers month lengths and
  // leap years.
  if (*year < 1 || !ymd.ok()) return fail(timeError(text, "no such date"));
  if (*hour > 23 || *minute > 59 || *second > 59) return fail(timeError(text, "no such time of day"));

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (hasChar(text, pos, '.')) {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Checked before the tenth digit is added: nine digits reach at most 999999999, which fits
      // 32 bits.
      if (pos - start == 9) return fail(timeError(text, "more than nine fraction digits"));
      nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    if (pos == start) return fail(timeError(text, "missing fraction digits"));
    // Scales to nanoseconds: ".12" leaves 12 after two digits, and seven more factors of ten make
    // 120000000.
    for (std::size_t i = pos - start; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (hasChar(text, pos, 'Z')) {
    ++pos;
  } else if (hasChar(text, pos, '+') || hasChar(text, pos, '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    auto oh = readDigits(text, pos + 1, 2);
    auto om = readDigits(text, pos + 4, 2);
    if (!oh || !hasChar(text, pos + 3, ':') || !om) return fail(timeError(text, "want a ±hh:mm offset"));
    if (*oh > 23 || *om > 59) return fail(timeError(text, "no such offset"));
    // The sign covers the minutes as well: "-05:30" is -19800 s.
    offset = sign * (std::int64_t{*oh} * 3600 + std::int64_t{*om} * 60);
    pos += 6;
  } else {
    return fail(timeError(text, "missing Z or offset"));
  }
  if (pos != text.size()) return fail(timeError(text, "extra text"));

  // Subtracting the offset turns local time into UTC: 10:00:00+03:00 becomes 07:00:00. The date
  // may change with it.
  auto secs = sys_days(ymd).time_since_epoch() + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
              seconds(*second) - seconds(offset);
  return UtcInstant{std::chrono::sys_seconds(std::chrono::duration_cast<seconds>(secs)), nanos};
}

Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text) {
  auto instant = parseRfc3339Instant(text);
  if (!instant) return fail(instant.error());
  using Rep = std::chrono::system_clock::duration::rep;
  // The multiplication below yields clock ticks only if one tick is one nanosecond.
  static_assert(std::chrono::system_clock::period::den / std::chrono::system_clock::period::num == kNanosPerSecond);
  Rep ticks = 0;
  // Overflow is checked while joining the parts: a date in year 9999 is a valid UtcInstant but
  // does not fit 64-bit nanoseconds.
  if (__builtin_mul_overflow(static_cast<Rep>(instant->seconds.time_since_epoch().count()), Rep{kNanosPerSecond},
                             &ticks) ||
      __builtin_add_overflow(ticks, static_cast<Rep>(instant->nanos), &ticks)) {
    return fail(timeError(text, "out of range (years 1678 to 2261)"));
  }
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
}

}  // namespace mervik
