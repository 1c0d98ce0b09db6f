#pragma once
// Opening another account in a window of its own: a child process of this executable in the
// account-window mode, which confirms its start with one line on its standard output.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"
#include "util/result.hpp"

namespace mervik {

inline constexpr std::chrono::seconds kAccountWindowStartWait{20};

// Starts `executable` with "--account-window" and `accountId` and waits up to `wait` for its
// first line: "OK" succeeds; another line is the child's failure text; no line fails with
// "Не удалось запустить новое окно", no line in time with "Новое окно не подтвердило запуск". The
// child is never stopped here: it is reaped in the background whenever it ends.
[[nodiscard]] Result<void> openAccountWindow(ProcessLauncher& launcher, const std::filesystem::path& executable,
                                             const std::string& accountId,
                                             std::chrono::milliseconds wait = kAccountWindowStartWait,
                                             std::vector<std::pair<std::string, std::string>> environment = {});

}  // namespace mervik
