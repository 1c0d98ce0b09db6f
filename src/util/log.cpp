/*
 * Builds each log line completely in memory, then hands it under one mutex either to an installed
 * sink or to stderr. The printf-style entry only formats and passes its text to logLine, so
 * prefix, newline and locking are applied in one place.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace mervik {

namespace {

// Function-local, so the mutex exists even when another file's static initializer logs before main
// starts.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by logMutex().
std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::string prefixNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char buf[32];
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local) == 0) {
    // Same 20-character width as a real prefix, so columns still line up.
    return "0000/00/00 00:00:00 ";
  }
  return buf;
}

void writeAll(std::string_view line) {
  // One write(2) normally covers the line; the loop only matters for a pipe that takes part.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report the failure
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = prefixNow();
  line += text;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(line);
  } else {
    writeAll(line);
  }
}

void logf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The first vsnprintf uses up `args`; a second pass over long text needs its own copy, which
  // each return path must end.
  va_copy(again, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    logLine("(log format error)");
    return;
  }
  // `n` leaves out the terminator: 511 characters fit in `small`, 512 take the heap path.
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    logLine(std::string_view(small, static_cast<std::size_t>(n)));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, again);
  va_end(again);
  big.resize(static_cast<std::size_t>(n));
  logLine(big);
}

void setLogSinkForTesting(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace mervik
