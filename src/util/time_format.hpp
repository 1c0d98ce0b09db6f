#pragma once
// RFC 3339 timestamps as the wire and the database carry them: formatted in UTC with the
// fraction trimmed (Go's RFC3339Nano form, "2024-03-05T07:08:09.12Z"), parsed strictly.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace mervik {

// An instant over the whole range of RFC 3339 years. system_clock::time_point counts
// nanoseconds in 64 bits and so only spans the years 1677–2262; this form covers 0001–9999.
struct UtcInstant {
  std::chrono::sys_seconds seconds{};  // whole seconds since 1970-01-01T00:00:00Z (floor)
  std::uint32_t nanos = 0;             // 0–999999999, added to `seconds`
  bool operator==(const UtcInstant&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC; the fraction has up to nine digits without
// trailing zeros and is left out (with its dot) when zero.
std::string formatRfc3339(std::chrono::system_clock::time_point t);
std::string formatRfc3339(const UtcInstant& t);

// Accepts "YYYY-MM-DDTHH:MM:SS", an optional "." with 1–9 digits, then "Z" or "±hh:mm"; the
// offset is folded into the result (UTC). Refuses impossible dates and times (Feb 30, month 13,
// hour 24, minute or second 60), missing parts and trailing text. The time_point form also
// refuses instants it cannot hold (before 1677 or after 2262).
[[nodiscard]] Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);
[[nodiscard]] Result<UtcInstant> parseRfc3339Instant(std::string_view text);

}  // namespace mervik
