#pragma once
// The times of journal lines: RFC 3339 in the machine's local time with its offset, so a line
// reads like the clock on the wall of whoever investigates, and still names one instant.

#include <chrono>
#include <string>

namespace mervik::journals {

// "YYYY-MM-DDTHH:MM:SS.fraction±hh:mm" for `t` shown at `offset` east of UTC, taken in whole
// minutes and less than a day ("Z" for a zero offset); the fraction has up to nine digits without trailing zeros and is left out (with its
// dot) when zero.
std::string formatRecordTime(std::chrono::system_clock::time_point t, std::chrono::seconds offset);

// `t` at the machine's local offset for that instant (UTC when it cannot be found).
std::string localRecordTime(std::chrono::system_clock::time_point t);

}  // namespace mervik::journals
