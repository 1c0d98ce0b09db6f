/*
 * Converts between UTC time points and the text dates of HTTP headers. Formatting writes the
 * preferred form; parsing tries three layouts in turn, each with a fresh Cursor over the whole
 * text, so a layout that fails halfway does not disturb the next. The layout that matches hands
 * its numbers to assemble, which checks their ranges and builds the time point.
 */
#include "net/http_date.hpp"

#include <array>
#include <cstdio>

namespace mervik {

namespace {

// Sunday comes first because formatHttpDate indexes this table with weekday::c_encoding(), where
// Sunday is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text from left to right, matching exactly, case included. A single literal, digits or
// oneOf call removes text only when it succeeds, but a chain joined with && may stop partway, so
// its cursor is not reused for another layout.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits.
  bool digits(int n, int& out) {
    if (s_.size() < static_cast<std::size_t>(n)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  // One of `names`; its index.
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool time(int& h, int& m, int& s) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
  }
  bool atEnd() const { return s_.empty(); }
  bool peek(char c) const { return !s_.empty() && s_.front() == c; }

 private:
  std::string_view s_;
};

// Takes month as a table index from 0: "Nov" arrives as 10 and becomes month 11. ymd.ok() rejects
// days the month lacks, such as 30 February. A leap second, 60, is accepted but stored as 59,
// since sys_seconds does not count leap seconds.
Result<std::chrono::sys_seconds> assemble(int weekday, int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || h > 23 || m > 59 || s > 60) return fail("not a valid HTTP date");
  sys_days days(ymd);
  // A wrong day name is tolerated, as most servers do not check it either.
  (void)weekday;
  return sys_seconds(days) + hours(h) + minutes(m) + seconds(s == 60 ? 59 : s);
}

}  // namespace

std::string formatHttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day is never negative: one
  // second before the epoch gives 23:59:59 on 31 December 1969.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss hms(secs - days);
  weekday wd(days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

Result<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
  int weekday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Cursor c(text);
    if (c.oneOf(kDays, weekday) && c.literal(", ") && c.digits(2, day) && c.literal(" ") && c.oneOf(kMonths, month) &&
        c.literal(" ") && c.digits(4, year) && c.literal(" ") && c.time(h, m, s) && c.literal(" GMT") && c.atEnd()) {
      return assemble(weekday, year, month, day, h, m, s);
    }
  }
  {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    Cursor c(text);
    if (c.oneOf(kLongDays, weekday) && c.literal(", ") && c.digits(2, day) && c.literal("-") &&
        c.oneOf(kMonths, month) && c.literal("-") && c.digits(2, year) && c.literal(" ") && c.time(h, m, s) &&
        c.literal(" GMT") && c.atEnd()) {
      // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
      return assemble(weekday, year < 70 ? 2000 + year : 1900 + year, month, day, h, m, s);
    }
  }
  {
    // asctime: "Sun Nov  6 08:49:37 1994"
    Cursor c(text);
    if (c.oneOf(kDays, weekday) && c.literal(" ") && c.oneOf(kMonths, month) && c.literal(" ")) {
      // One separating space is already consumed, so a second one means a padded one-digit day:
      // "Nov  6" takes the first branch, "Nov 16" the second.
      bool dayOk = c.peek(' ') ? (c.literal(" ") && c.digits(1, day)) : c.digits(2, day);
      if (dayOk && c.literal(" ") && c.time(h, m, s) && c.literal(" ") && c.digits(4, year) && c.atEnd()) {
        return assemble(weekday, year, month, day, h, m, s);
      }
    }
  }
  return fail("not a valid HTTP date: \"" + std::string(text) + "\"");
}

}  // namespace mervik
