/*
 * Tests the process launcher by using this same executable as the child it starts. An environment
 * variable picks the role: a static initializer looks for it before main, and if it is set, acts
 * out the named mode and exits, so the test runner never starts in a child. Without it the
 * initializer does nothing and the tests run as usual. The tests build commands that carry the
 * variable, then check the lines read, the errors, the exit status and whether the process was
 * reaped.
 */
#include "platform/linux/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

namespace mervik {
namespace {

using namespace std::chrono_literals;

constexpr const char* kModeVariable = "MERVIK_PLATFORM_TEST_CHILD";

void say(std::string_view text) {
  while (!text.empty()) {
    // A pipe may accept only part of the text, so the loop drops what was written and sends the
    // rest.
    ssize_t n = ::write(1, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// When started as a child by the tests below, this program plays the part its mode names and
// exits before any test runs.
void runChildMode(std::string_view mode, int argc, char** argv) {
  // Two complete lines and a nonzero code, so the reader can tell output, end of output and exit
  // status apart. _exit skips static destructors and exit handlers, which matters because this
  // runs during static initialization.
  if (mode == "lines") {
    say("first line\nsecond\n");
    ::_exit(3);
  }
  if (mode == "partial") {
    say("no newline");
    ::_exit(0);
  }
  if (mode == "silent") ::_exit(0);
  if (mode == "hang") {
    // 300 sleeps of 100 ms make 30 s, so a child that nobody kills still goes away.
    for (int i = 0; i < 300; ++i) ::usleep(100'000);  // until killed, at most 30 s
    ::_exit(0);
  }
  if (mode == "report") {
    // Its arguments, one per line, then what it sees of its environment and descriptors.
    for (int i = 1; i < argc; ++i) say(std::string(argv[i]) + "\n");
    const char* value = std::getenv("MERVIK_TEST_VALUE");
    say(std::string("value=") + (value != nullptr ? value : "(unset)") + "\n");
    char byte = 0;
    // A read of zero bytes means end of input; a byte or an error is reported as open.
    say(::read(0, &byte, 1) == 0 ? "stdin=eof\n" : "stdin=open\n");
    const char* probe = std::getenv("MERVIK_TEST_FD");
    // F_GETFD fails with EBADF only when the number is not an open descriptor, so the probe does
    // not disturb anything.
    if (probe != nullptr) say(::fcntl(std::atoi(probe), F_GETFD) < 0 && errno == EBADF ? "fd=closed\n" : "fd=open\n");
    ::_exit(0);
  }
  say("unknown mode\n");
  ::_exit(100);
}

// Checked before main, so a child needs no test-runner arguments.
[[maybe_unused]] const bool kChildModeChecked = [] {
  if (const char* mode = std::getenv(kModeVariable)) {
    std::vector<std::string> args;
    {
      // No argc or argv exists before main, so they are rebuilt from /proc, where each argument
      // ends in a NUL byte. Splitting on NUL keeps empty arguments, including a last one.
      std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
      for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    }
    std::vector<char*> argv;
    // These pointers refer into the strings of args, so args must not change from here on.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    runChildMode(mode, static_cast<int>(args.size()), argv.data());
  }
  return true;
}();

// Leaves program unset, which makes the launcher start this test executable again.
ChildCommand selfIn(std::string mode, std::vector<std::string> args = {}) {
  ChildCommand command;
  command.args = std::move(args);
  command.environment.emplace_back(kModeVariable, std::move(mode));
  return command;
}

// True when `pid` is no child of ours any more (reaped, so no zombie).
bool reaped(int pid) {
  // waitpid returns 0 for a child still running, so that gives false. A zombie also gives false,
  // but this call then collects it, and its status is lost to a later wait.
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProcessLauncher> launcher_ = linuxProcessLauncher();
  // One 20 s limit shared by a whole test, on top of the shorter timeout of each read.
  Context ctx_ = Context::background().withTimeout(20s);
};

TEST_F(ChildProcessTest, ReadsLinesThenTheEndThenTheExitCode) {
  auto child = launcher_->start(selfIn("lines"));
  ASSERT_TRUE(child) << child.error().text();
  auto first = (*child)->readLine(ctx_, 5s);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "first line");
  EXPECT_EQ((*child)->readLine(ctx_, 5s).value(), "second");
  auto end = (*child)->readLine(ctx_, 5s);
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), errChildOutputEnded)) << end.error().text();

  auto status = (*child)->wait(ctx_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, (ExitStatus{false, 3}));
  EXPECT_FALSE(status->success());
  EXPECT_EQ((*child)->exitStatus(), status.value());
  int pid = (*child)->pid();
  // Holds only if wait already collected the child, leaving nothing for waitpid to find.
  EXPECT_TRUE(reaped(pid));
  (*child)->kill();  // after the reap: must not signal anyone
}

TEST_F(ChildProcessTest, OutputEndingBeforeALineIsItsOwnError) {
  for (const char* mode : {"silent", "partial"}) {
    SCOPED_TRACE(mode);
    auto child = launcher_->start(selfIn(mode));
    ASSERT_TRUE(child) << child.error().text();
    // For "partial" the text "no newline" was written, yet unterminated text must not be returned
    // as a line.
    auto line = (*child)->readLine(ctx_, 5s);
    ASSERT_FALSE(line);
    EXPECT_TRUE(is(line.error(), errChildOutputEnded)) << line.error().text();
    EXPECT_FALSE(is(line.error(), errChildTimeout));
    EXPECT_TRUE((*child)->wait(ctx_).value().success());
  }
}

TEST_F(ChildProcessTest, SilentChildTimesOutAndIsKilled) {
  auto child = launcher_->start(selfIn("hang"));
  ASSERT_TRUE(child) << child.error().text();
  auto start = std::chrono::steady_clock::now();
  auto line = (*child)->readLine(ctx_, 200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(line);
  EXPECT_TRUE(is(line.error(), errChildTimeout)) << line.error().text();
  // The lower bound leaves 10 ms of slack under the 200 ms timeout.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
  auto status = (*child)->wait(Context::background().withTimeout(5s));
  ASSERT_TRUE(status) << status.error().text();
  // The child would otherwise run for 30 s, so SIGKILL within this 5 s wait shows that the
  // timed-out read killed it.
  EXPECT_EQ(*status, (ExitStatus{true, SIGKILL}));
}

TEST_F(ChildProcessTest, ContextEndsTheWaitButNotTheChild) {
  auto child = launcher_->start(selfIn("hang"));
  ASSERT_TRUE(child) << child.error().text();
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto line = (*child)->readLine(ctx, 10s);
  // Join before any ASSERT, since a failing one returns from the test and destroying a joinable
  // thread terminates the program.
  canceller.join();
  ASSERT_FALSE(line);
  EXPECT_TRUE(is(line.error(), errCanceled)) << line.error().text();

  auto waited = (*child)->wait(Context::background().withTimeout(50ms));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is(waited.error(), errDeadlineExceeded));
  EXPECT_EQ((*child)->exitStatus(), std::nullopt) << "the child still runs";

  // Dropping the handle kills and reaps the child.
  int pid = (*child)->pid();
  // The pid is copied first because the handle is gone after the reset.
  EXPECT_FALSE(reaped(pid));
  child->reset();
  EXPECT_TRUE(reaped(pid));
}

TEST_F(ChildProcessTest, ChildGetsArgumentsEnvironmentAndNothingElse) {
  // No O_CLOEXEC on purpose, and a number the child's own start-up will not reuse.
  int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  // F_DUPFD picks the lowest free number from 200 up and clears close-on-exec on the copy, so a
  // plain exec would pass it on.
  int leaked = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(leaked, 200);
  ASSERT_EQ(::fcntl(leaked, F_GETFD) & FD_CLOEXEC, 0);
  ChildCommand command = selfIn("report", {"one", "two words", ""});
  command.environment.emplace_back("MERVIK_TEST_VALUE", "set for the child");
  command.environment.emplace_back("MERVIK_TEST_FD", std::to_string(leaked));
  auto child = launcher_->start(command);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().text();
  std::vector<std::string> lines;
  // Ten reads exceed the six expected lines, so the loop also sees the end of output, while
  // surplus lines fail the comparison.
  for (int i = 0; i < 10; ++i) {
    auto line = (*child)->readLine(ctx_, 5s);
    if (!line) {
      EXPECT_TRUE(is(line.error(), errChildOutputEnded)) << line.error().text();
      break;
    }
    lines.push_back(*line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two words", "", "value=set for the child", "stdin=eof",
                                             "fd=closed"}));
  EXPECT_EQ(std::getenv("MERVIK_TEST_VALUE"), nullptr) << "the parent's environment is unchanged";
}

TEST_F(ChildProcessTest, StartsAGivenProgram) {
  ChildCommand command;
  command.program = "/bin/sh";
  // With -c, the shell takes the first argument after the script as $0 and the next as $1, giving
  // "zero|one".
  command.args = {"-c", "echo \"$0|$1\"; exit 7", "zero", "one"};
  auto child = launcher_->start(command);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ((*child)->readLine(ctx_, 5s).value(), "zero|one");
  EXPECT_EQ((*child)->wait(ctx_).value(), (ExitStatus{false, 7}));
}

TEST_F(ChildProcessTest, RefusesWhatCannotStart) {
  ChildCommand missing;
  missing.program = "/nonexistent/program";
  auto started = launcher_->start(missing);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("/nonexistent/program"), std::string::npos) << started.error().text();

  ChildCommand badEnv = selfIn("silent");
  // A name holding "=" is ambiguous: "A=B=x" would reach the child as A with the value "B=x".
  badEnv.environment.emplace_back("A=B", "x");
  EXPECT_FALSE(launcher_->start(badEnv));
}

}  // namespace
}  // namespace mervik
