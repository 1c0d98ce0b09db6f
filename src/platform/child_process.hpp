#pragma once
// Child processes whose first output lines the parent reads (a second copy of this program
// handing over to the first, helper tools).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool signaled = false;
  // The exit code, or the signal number when `signaled`; -1 when the system kept no status
  // (the program ignores SIGCHLD).
  int value = 0;

  bool success() const { return !signaled && value == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// A running (or ended) child whose standard output is a pipe to this object. Dropping the
// object kills a child that still runs and reaps it, so no zombie stays behind. `kill` may be
// called from any thread; the other methods belong to one thread at a time.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual int pid() const = 0;
  // The next line of the child's standard output, without its newline. Fails with
  // errChildOutputEnded when the output ends before a complete line, with errChildTimeout
  // when no line came within `timeout` (the child is then killed, since it is not answering),
  // and with ctx's error when ctx ends first (the child is left running). Lines longer than
  // 64 KiB fail.
  [[nodiscard]] virtual Result<std::string> readLine(const Context& ctx, std::chrono::milliseconds timeout) = 0;
  // Waits for the child to end; fails with ctx's error when ctx ends first.
  [[nodiscard]] virtual Result<ExitStatus> wait(const Context& ctx) = 0;
  // How the child ended, or nullopt while it runs. Does not wait.
  virtual std::optional<ExitStatus> exitStatus() = 0;
  // Ends the child at once (SIGKILL). Does nothing once it has been reaped.
  virtual void kill() = 0;
};

struct ChildCommand {
  // The path of the program to run (PATH is not searched); empty means this program's own
  // executable.
  std::filesystem::path program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Variables set (or replaced) in the child's environment, which is otherwise this process's.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Starts children with standard input from /dev/null, standard output on a pipe to the
// parent, standard error shared with the parent, and no other descriptor of the parent.
// Thread-safe.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Fails when the program cannot be started (missing, not executable).
  [[nodiscard]] virtual Result<std::unique_ptr<ChildProcess>> start(const ChildCommand& command) = 0;
};

extern const Error errChildOutputEnded;  // readLine: output ended before a complete line
extern const Error errChildTimeout;      // readLine: no line within the time limit

}  // namespace mervik
