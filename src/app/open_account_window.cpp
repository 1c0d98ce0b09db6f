#include "app/open_account_window.hpp"

#include <thread>

#include "util/log.hpp"

namespace mervik {

Result<void> openAccountWindow(ProcessLauncher& launcher, const std::filesystem::path& executable,
                               const std::string& accountId, std::chrono::milliseconds wait,
                               std::vector<std::pair<std::string, std::string>> environment) {
  if (accountId.empty()) return fail("Выберите аккаунт");
  auto started = launcher.start(ChildCommand{executable, {"--account-window", accountId}, std::move(environment)});
  if (!started) return fail(started.error());
  std::shared_ptr<ChildProcess> child(std::move(*started));

  // The deadline is the context's, not readLine's own limit: running out must leave the child
  // alive (it may still open its window).
  Context waiting = Context::background().withTimeout(wait);
  auto line = child->readLine(waiting, wait + std::chrono::seconds(1));

  // The window lives on after this call; a thread reaps it when it ends, so dropping the
  // handle never kills it. The thread may outlive main(): it touches nothing but the child.
  std::thread([child] {
    while (!child->exitStatus()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }).detach();

  if (line) {
    if (*line == "OK") return {};
    return fail(*line);
  }
  if (is(line.error(), errDeadlineExceeded) || is(line.error(), errChildTimeout)) {
    return fail("Новое окно не подтвердило запуск");
  }
  if (!is(line.error(), errChildOutputEnded)) {
    logf("Reading the new window's answer failed: %s", line.error().text().c_str());
  }
  return fail("Не удалось запустить новое окно");
}

}  // namespace mervik
