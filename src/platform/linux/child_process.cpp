/*
 * Starts programs with posix_spawn and lets the parent read their output line by line and learn
 * how they ended. The launcher checks the command, builds the pipe, environment and signal setup,
 * then hands the pipe's read end, an eventfd and the pid to the child object. Reading moves bytes
 * from the pipe into a buffer and cuts lines from it, while the eventfd lets an ending Context
 * interrupt the poll. Signalling and reaping share one mutex and the stored exit status, so no
 * signal goes to a pid that has already been reaped.
 */
#include "platform/linux/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/posix_util.hpp"

extern char** environ;

namespace mervik {

namespace {

using platform_linux::errnoError;
using platform_linux::UniqueFd;

constexpr std::size_t kMaxLine = 64 * 1024;

// The waits here ask only for ended children, so a status that is not a signal is an exit: exit
// code 3 gives {false, 3}, SIGKILL gives {true, 9}.
ExitStatus toExitStatus(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status)};
}

class LinuxChildProcess final : public ChildProcess {
 public:
  LinuxChildProcess(pid_t pid, UniqueFd output, UniqueFd wake)
      : pid_(pid), output_(std::move(output)), wake_(std::move(wake)) {}

  ~LinuxChildProcess() override {
    std::lock_guard lock(mu_);
    // A stored status means the child was reaped and its pid may belong to another process, so it
    // must not be signalled.
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  int pid() const override { return pid_; }

  Result<std::string> readLine(const Context& ctx, std::chrono::milliseconds timeout) override {
    auto until = Context::Clock::now() + timeout;
    // A wake-up left by an earlier call's Context would make poll return at once, so it is cleared
    // before the new hook is registered.
    drainWake();
    // Ending ctx wakes the poll below through the eventfd.
    auto hook = ctx.onDone([fd = wake_.get()] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
    for (;;) {
      auto newline = buffer_.find('\n');
      // Buffered lines are returned before the end of output, ctx or the time limit is looked at.
      // A line of exactly 65,536 bytes still passes; one byte more fails, and it stays buffered,
      // so later calls fail too.
      if (newline != std::string::npos && newline <= kMaxLine) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      if (newline != std::string::npos || buffer_.size() > kMaxLine) {
        return fail("the child process wrote a line longer than 64 KiB");
      }
      // Reached only when no full line is buffered: a last "abc" without a newline is reported as
      // ended output, not returned.
      if (ended_) return fail(errChildOutputEnded);
      if (auto err = ctx.err()) return fail(*err);
      // Rounding up keeps 0.4 ms from becoming 0, which would end the wait early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Context::Clock::now());
      if (left.count() <= 0) {
        kill();
        return fail(errChildTimeout);
      }
      pollfd fds[2] = {{output_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // One poll lasts at most a minute and the loop then recomputes what is left: a limit of 150
      // s waits 60, 60 and 30 s.
      int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) return fail(errnoError("poll the child's output", errno));
      // A closed pipe may report only POLLHUP; reading then returns 0 and marks the end of output.
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (auto read = readAvailable(); !read) return fail(read.error());
      }
    }
  }

  // Polls with pauses of 1, 2, 4, 8, 16 and then 20 ms. The mutex is free between checks, so
  // kill() can act from another thread meanwhile.
  Result<ExitStatus> wait(const Context& ctx) override {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (auto status = exitStatus()) return *status;
      if (!ctx.sleepFor(pause)) return fail(ctx.err().value_or(errCanceled));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  std::optional<ExitStatus> exitStatus() override {
    std::lock_guard lock(mu_);
    if (!status_) {
      int status = 0;
      pid_t got;
      do {
        got = ::waitpid(pid_, &status, WNOHANG);
      } while (got < 0 && errno == EINTR);
      // waitpid returns 0 while the child runs, leaving the status empty. An ended child can be
      // reaped only once, so its result is stored for later calls.
      if (got == pid_) status_ = toExitStatus(status);
      // With SIGCHLD ignored the kernel reaps children itself and the status is lost; the
      // child has ended all the same.
      if (got < 0 && errno == ECHILD) status_ = ExitStatus{false, -1};
    }
    return status_;
  }

  void kill() override {
    // Under the lock so the pid cannot be reaped (and reused by another process) in between.
    std::lock_guard lock(mu_);
    if (!status_) ::kill(pid_, SIGKILL);
  }

 private:
  void drainWake() {
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_.get(), &value, sizeof value);
  }

  // Reads until the pipe is empty, ended or the buffer exceeds the line limit. It relies on the
  // read end being non-blocking. The buffer holds at most 65,536 + 4,096 bytes, because readLine
  // calls this only while it is within the limit.
  Result<void> readAvailable() {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        if (buffer_.size() > kMaxLine) return {};
        continue;
      }
      if (n == 0) {
        ended_ = true;
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      return fail(errnoError("read the child's output", errno));
    }
  }

  const pid_t pid_;
  UniqueFd output_;
  UniqueFd wake_;
  // Bytes read but not yet returned, possibly several lines. Like ended_, it is used without the
  // mutex, so only one thread may read.
  std::string buffer_;
  bool ended_ = false;
  std::mutex mu_;
  std::optional<ExitStatus> status_;
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsReady = false;
  bool attrReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

// Inherited entries whose name the command sets are left out, then the command's own are appended:
// PATH=/bin and HOME=/a with HOME set to /b give PATH=/bin, HOME=/b.
std::vector<std::string> childEnvironment(const ChildCommand& command) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : command.environment) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [key, value] : command.environment) env.push_back(key + "=" + value);
  return env;
}

// The result borrows the strings' storage, so the vector must outlive it unchanged. The final null
// ends the list as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class LinuxProcessLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> start(const ChildCommand& command) override {
    std::filesystem::path program = command.program;
    if (program.empty()) {
      auto self = platform_linux::selfExecutable();
      if (!self) return fail(self.error());
      program = *self;
    }
    // A name with '=' would set another variable: "A=B" with value "c" would become A with value
    // "B=c".
    for (const auto& [key, value] : command.environment) {
      if (key.empty() || key.find('=') != std::string::npos) return fail("invalid environment variable name: " + key);
    }
    // Arguments are passed as C strings, so one with a NUL would reach the child cut short.
    for (const auto& arg : command.args) {
      if (arg.find('\0') != std::string::npos) return fail("an argument contains a NUL character");
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(errnoError("create a pipe", errno));
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    // Only the parent's end is non-blocking; the child's standard output keeps normal blocking
    // writes.
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return fail(errnoError("set up the pipe", errno));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return fail(errnoError("create an eventfd", errno));

    // File actions run in the order added, so the pipe must be copied to descriptor 1 before
    // closefrom closes everything from 3 up.
    SpawnSetup setup;
    if (posix_spawn_file_actions_init(&setup.actions) != 0) return fail("posix_spawn setup failed");
    setup.actionsReady = true;
    if (posix_spawnattr_init(&setup.attr) != 0) return fail("posix_spawn setup failed");
    setup.attrReady = true;
    // Blocked and ignored signals would otherwise carry over into the new program.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Every descriptor of ours is close-on-exec, but descriptors opened by libraries may not
    // be; closefrom keeps the child clean either way.
    bool ok = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) == 0 &&
              posix_spawnattr_setsigmask(&setup.attr, &none) == 0 &&
              posix_spawnattr_setsigdefault(&setup.attr, &all) == 0 &&
              posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    if (!ok) return fail("posix_spawn setup failed");

    std::vector<std::string> argStrings;
    argStrings.push_back(program.string());
    argStrings.insert(argStrings.end(), command.args.begin(), command.args.end());
    std::vector<std::string> envStrings = childEnvironment(command);
    std::vector<char*> argv = pointers(argStrings);
    std::vector<char*> envp = pointers(envStrings);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself, so rc is reported and not errno.
    if (rc != 0) return fail(errnoError("start", program, rc));
    writeEnd.reset();  // the child holds the only write end now, so its exit ends the output
    return std::unique_ptr<ChildProcess>(
        std::make_unique<LinuxChildProcess>(pid, std::move(readEnd), std::move(wake)));
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> linuxProcessLauncher() { return std::make_unique<LinuxProcessLauncher>(); }

}  // namespace mervik
