#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/update/desktop_updater.hpp"

namespace mervik {

Result<void> startDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  const std::string file = program.string();
  std::vector<std::string> texts;
  texts.push_back(file);
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("pipe: " + std::error_code(errno, std::generic_category()).message());

  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail("fork: " + std::error_code(err, std::generic_category()).message());
  }
  if (middle == 0) {
    // The middle process ends at once, so the program is nobody's child to wait for.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(file.c_str(), argv.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof(err));
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; a failed exec sends its errno first.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof(err));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(err))) {
    return fail("start " + file + ": " + std::error_code(err, std::generic_category()).message());
  }
  return {};
}

}  // namespace mervik
