/*
 * Takes one window process from its command line to its exit code. The options are parsed first,
 * then the account selection is built from the user's folders, the token store and the website's
 * origin, each step passing its error on. In account-window mode the outcome goes to `out` as one
 * line, either "OK" or the failure text, which the process that opened the window waits for.
 */
#include "app/process_entry.hpp"

#include "app/command_line.hpp"
#include "app/desktop_account_store.hpp"
#include "app/token_store.hpp"
#include "core/account/website.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/linux/folders.hpp"
#include "platform/linux/user_store.hpp"
#include "util/log.hpp"

namespace mervik {
namespace {

// The account selection of this window process, from the shared account store of the website.
Result<std::shared_ptr<AccountWindow>> prepareSelection(const StartOptions& start) {
  auto service = Website();
  if (!service) return fail(service.error());
  auto folders = linuxFolders();
  if (!folders) return fail(folders.error());
  auto tokens = std::make_shared<TokenStore>(linuxUserStore(**folders),
                                             linuxDataProtection(defaultDataProtectionOptions(**folders)));
  auto deps = desktopWindowDeps(**folders, tokens);
  if (!deps) return fail(deps.error());
  return prepareDesktopWindowSelection(service->Origin, start.accountId, start.secondary, start.restart, *deps);
}

void writeLine(std::FILE* out, const std::string& line) {
  // The flush is needed because stdio buffers a pipe fully: without it the line would stay in this
  // process until exit, and the waiting parent could run out of time.
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

}  // namespace

int runProcess(const std::vector<std::string>& args, std::FILE* out) {
  const StartOptions start = parseCommandLine(args);
  // Without an updater in this build there is no update backup to remove.
  if (start.mode == StartMode::CleanupUpdate) return 0;

  auto selection = prepareSelection(start);
  if (!selection) {
    // Only the account-window mode has a reader on `out`; in other modes the failure is found in
    // the log alone. The exit code is 0 here, so the line and not the code tells the parent what
    // happened.
    if (start.mode == StartMode::AccountWindow) writeLine(out, selection.error().text());
    logf("Mervik window: %s", selection.error().text().c_str());
    return 0;
  }
  if (start.mode == StartMode::AccountWindow) writeLine(out, "OK");

  logf("Mervik: this build has no desktop window yet");
  return 1;
}

}  // namespace mervik
