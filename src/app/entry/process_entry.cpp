#include "app/entry/process_entry.hpp"

#include <csignal>
#include <ctime>

#include "app/app.hpp"
#include "app/command_line.hpp"
#include "app/desktop_account_store.hpp"
#include "app/token_store.hpp"
#include "core/account/website.hpp"
#include "platform/linux/child_process.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/linux/folders.hpp"
#include "platform/linux/input_state.hpp"
#include "platform/linux/user_store.hpp"
#include "shell/bridge_server.hpp"
#include "shell/browser_shell.hpp"
#include "util/environment.hpp"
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
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits until the page quits or SIGINT / SIGTERM arrives (both blocked in every thread, so only
// this wait sees them).
void waitForStop(const Context& quit) {
  const sigset_t set = stopSignals();
  const timespec tick{0, 100 * 1000 * 1000};
  while (!quit.done()) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) return;
  }
}

// The browser host: App behind the loopback bridge server, shown by the user's browser
// (or, serving only, by whoever reads the address from `out`).
int runBrowserHost(const StartOptions& start, std::shared_ptr<AccountWindow> window, std::FILE* out) {
  auto folders = linuxFolders();
  if (!folders) {
    logf("Mervik: %s", folders.error().text().c_str());
    return 1;
  }
  std::shared_ptr<const Folders> sharedFolders = std::move(*folders);
  std::shared_ptr<ProcessLauncher> launcher = linuxProcessLauncher();

  AppEnvironment environment;
  environment.folders = sharedFolders;
  environment.env = processEnvironment();
  environment.input = linuxInputState();
  environment.tokens = std::make_shared<TokenStore>(
      linuxUserStore(*sharedFolders), linuxDataProtection(defaultDataProtectionOptions(*sharedFolders)));
  environment.window = std::move(window);
  environment.launcher = launcher;

  // Declared so that App (which keeps the shell) goes first, then the shell, then the server.
  BoundMethods methods;
  shell::BridgeServer server(methods);
  shell::BrowserShellOptions shellOptions;
  shellOptions.launcher = launcher;
  auto browser = std::make_shared<shell::BrowserShell>(server, std::move(shellOptions));
  App app(std::move(environment));
  app.bind(methods);
  browser->bindRuntime(methods);

  if (auto started = server.start(); !started) {
    logf("Mervik: %s", started.error().text().c_str());
    return 1;
  }
  app.startup(browser);
  int status = 0;
  if (start.host == ShellHost::ServeOnly) {
    writeLine(out, server.launchUrl());
  } else {
    const auto folder = sharedFolders->runtime().value_or(sharedFolders->cache()) / "Mervik";
    if (auto opened = browser->openLaunchPage(server.launchUrl(), folder); !opened) {
      logf("Mervik: %s", opened.error().text().c_str());
      browser->quit();
      status = 1;
    }
  }

  waitForStop(browser->quitContext());
  // Calls still running end with App's context, so the server can wait for them afterwards.
  app.shutdown();
  server.stop();
  return status;
}

}  // namespace

int runProcess(const std::vector<std::string>& args, std::FILE* out) {
  const StartOptions start = parseCommandLine(args);
  if (start.host != ShellHost::Window) {
    // Before any thread starts, so that every thread inherits the mask.
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // Without an updater in this build there is no update backup to remove.
  if (start.mode == StartMode::CleanupUpdate) return 0;

  auto selection = prepareSelection(start);
  if (!selection) {
    if (start.mode == StartMode::AccountWindow) writeLine(out, selection.error().text());
    logf("Mervik window: %s", selection.error().text().c_str());
    return 0;
  }
  if (start.mode == StartMode::AccountWindow) writeLine(out, "OK");
  if (start.host != ShellHost::Window) return runBrowserHost(start, std::move(*selection), out);

  logf("Mervik: this build has no desktop window yet");
  return 1;
}

}  // namespace mervik
