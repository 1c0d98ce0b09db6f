#pragma once
// Diagnostic log lines on stderr, prefixed like Go's default logger in local time
// ("2006/01/02 15:04:05 text"). Log lines are English and never carry secrets.

#include <functional>
#include <string_view>

namespace mervik {

// Writes one line (prefix + text + newline unless `text` ends with one) with a single write(2);
// lines from concurrent threads never interleave. Thread-safe.
void logLine(std::string_view text);

// printf-style `logLine`. Thread-safe.
[[gnu::format(printf, 1, 2)]] void logf(const char* fmt, ...);

// Sends every following line (prefix and newline included) to `sink` instead of stderr; nullptr
// restores stderr. The sink runs under the log lock, so it must not log itself. For tests.
void setLogSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace mervik
