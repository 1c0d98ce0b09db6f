/*
 * Checks the logger along two routes: lines handed to an in-process sink, and bytes that reach the
 * stderr descriptor. The first two tests install a capture object, log, then compare what it
 * collected. The last points stderr at a temporary file, logs from several threads and checks that
 * each line in the file is whole. Sink and descriptor are process-wide, so both are put back
 * afterwards.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace mervik {
namespace {

class LogCapture {
 public:
  LogCapture() {
    setLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Copies the text, since the view may not outlive the sink call.
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSinkForTesting(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string localDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

// The dot never matches a newline, so a full match proves there is exactly one, at the end.
const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

TEST(Log, LinesCarryTheLocalTimePrefixAndOneNewline) {
  LogCapture capture;
  // Taken before and after logging, so a run across midnight still passes.
  std::string before = localDate();
  logLine("hello world");
  logLine("already ends\n");
  logLine("");
  logf("n=%d s=%s", 42, "x");
  std::string after = localDate();

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  const char* const texts[] = {"hello world", "already ends", "", "n=42 s=x"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[1], texts[i]);
    std::string date = lines[i].substr(0, 10);
    EXPECT_TRUE(date == before || date == after) << date;
  }
}

TEST(Log, LongFormattedLinesAreComplete) {
  LogCapture capture;
  std::string big(5000, 'x');
  logf("[%s|%d]", big.c_str(), 7);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The prefix is 20 characters: date 10, space, time 8, space.
  EXPECT_EQ(lines[0].substr(20), "[" + big + "|7]\n");
}

TEST(Log, ConcurrentLinesOnStderrDoNotInterleave) {
  char path[] = "/tmp/mervik-log-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);

  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // Each jthread joins at the closing brace, so no writer remains when stderr is restored.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string filler(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logf("thread %d line %d %s", t, i, filler.c_str());
      });
    }
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);

  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  unlink(path);
  std::string text = all.str();
  // One captured letter plus 299 repeats equals the 300-character filler.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line \d+ ([a-d])\2{299})");
  int count = 0;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    // Thread 2 must carry 'c', which is 'a' + 2.
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace mervik
