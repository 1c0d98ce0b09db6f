#include "entry/process_entry.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>

#include "app/app.hpp"
#include "app/desktop_account_store.hpp"
#include "app/token_store.hpp"
#include "app/update/desktop_updater.hpp"
#include "app/update/update_download.hpp"
#include "app/update/update_settings.hpp"
#include "core/account/website.hpp"
#include "entry/command_line.hpp"
#include "platform/linux/child_process.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/linux/folders.hpp"
#include "platform/linux/input_state.hpp"
#include "platform/linux/named_locks.hpp"
#include "platform/linux/user_store.hpp"
#include "platform/steam_client.hpp"
#include "shell/bridge_server.hpp"
#include "shell/browser_shell.hpp"
#include "shell/folder_dialogs.hpp"
#include "shell/page_storage.hpp"
#include "util/environment.hpp"
#include "util/log.hpp"

#ifdef MERVIK_HAVE_GTK_HOST
#include "shell/gtk/gtk_desktop.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/gtk/ringtone.hpp"
#include "shell/gtk/taskbar_group.hpp"
#include "shell/gtk/webview_folder.hpp"
#include "shell/gtk/window_identity.hpp"
#endif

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

// The self-updater of this process; absent (and logged) when updating is unavailable.
std::shared_ptr<DesktopUpdater> makeUpdater(const StartOptions& start) {
  auto folders = linuxFolders();
  if (!folders) return nullptr;
  auto lockFolder = namedLocksFolder(**folders);
  if (!lockFolder) return nullptr;
  auto locks = linuxNamedLocks(*lockFolder);
  if (!locks) return nullptr;
  UpdaterOptions options;
  options.executable = (*folders)->executable();
  options.version = std::string(buildVersion());
  options.publicKeyBase64 = std::string(updateSigningKey());
  options.platform = std::string(updatePlatform());
  options.downloadPath = std::string(updateDownloadPath());
  options.origin = []() -> Result<std::string> {
    auto website = Website();
    if (!website) return fail(website.error());
    return website->Origin;
  };
  options.locks = std::move(*locks);
  options.http = updateHttpOptions();
  if (start.host == ShellHost::ServeOnly) options.hostArguments = {"--serve-only"};
  if (start.host == ShellHost::Browser) options.hostArguments = {"--browser"};
  options.startedHidden = start.hidden;
  // One more folder of package lists (for tests): it can only add owners, never hide dpkg's.
  if (auto lists = processEnvironment()("MERVIK_PACKAGE_LISTS"); lists && !lists->empty()) {
    options.packageInfoFolders.emplace_back(*lists);
  }
  auto updater = DesktopUpdater::newUpdater(std::move(options));
  if (!updater) {
    logf("Mervik updates are off: %s", updater.error().text().c_str());
    return nullptr;
  }
  return std::move(*updater);
}

// Removes backups of earlier updates beside a window that does not wait for it; joined (and
// cut short) when the process ends.
class BackgroundCleanup {
 public:
  explicit BackgroundCleanup(std::shared_ptr<DesktopUpdater> updates) {
    if (!updates) return;
    thread_ = std::thread([updates = std::move(updates), ctx = ctx_] {
      if (auto cleaned = updates->cleanupBackup(ctx); !cleaned) {
        logf("Clean up Mervik update: %s", cleaned.error().text().c_str());
      }
    });
  }
  ~BackgroundCleanup() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  BackgroundCleanup(const BackgroundCleanup&) = delete;
  BackgroundCleanup& operator=(const BackgroundCleanup&) = delete;

 private:
  Context ctx_ = Context::background().withCancel();
  std::thread thread_;
};

// Server options whose fallback hands local requests to the App once `app` points at it. The
// server is made before the App and stopped before the App goes, so a set pointer stays valid
// for every request the server still runs.
shell::BridgeServerOptions localRoutes(const std::atomic<App*>& app) {
  shell::BridgeServerOptions options;
  options.fallback = [&app](const WebRequest& request) {
    App* target = app.load();
    if (!target) return WebResponse::text(404, "404 page not found\n");
    return target->serveHTTP(request);
  };
  return options;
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

// The outside sticker catalogue's host from MERVIK_STICKER_CATALOG_HOST: a plain lower-case host
// name; anything else (a scheme, a port, a path) leaves the catalogue off.
std::string stickerCatalogHost(const EnvLookup& env) {
  const auto value = env("MERVIK_STICKER_CATALOG_HOST");
  if (!value || value->empty() || value->size() > 253) return "";
  for (const char c : *value) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return "";
  }
  return *value;
}

// The machine facilities App is built from, shared by both hosts.
AppEnvironment appEnvironment(std::shared_ptr<const Folders> folders, std::shared_ptr<AccountWindow> window,
                              std::shared_ptr<ProcessLauncher> launcher,
                              std::shared_ptr<DesktopUpdater> updates,
                              std::shared_ptr<DesktopIntegration> desktop = nullptr) {
  AppEnvironment environment;
  environment.updates = std::move(updates);
  environment.desktop = std::move(desktop);
  environment.folders = folders;
  environment.env = processEnvironment();
  environment.input = linuxInputState();
  environment.tokens = std::make_shared<TokenStore>(linuxUserStore(*folders),
                                                    linuxDataProtection(defaultDataProtectionOptions(*folders)));
  environment.window = std::move(window);
  environment.launcher = std::move(launcher);
  environment.steam = linuxSteamClientHost(folders->home());
  environment.clientSettings.stickerCatalogHost = stickerCatalogHost(environment.env);
  return environment;
}

// The browser host: App behind the loopback bridge server, shown by the user's browser
// (or, serving only, by whoever reads the address from `out`).
int runBrowserHost(const StartOptions& start, std::shared_ptr<AccountWindow> window,
                   std::shared_ptr<DesktopUpdater> updates, std::FILE* out) {
  auto folders = linuxFolders();
  if (!folders) {
    logf("Mervik: %s", folders.error().text().c_str());
    return 1;
  }
  std::shared_ptr<const Folders> sharedFolders = std::move(*folders);
  std::shared_ptr<ProcessLauncher> launcher = linuxProcessLauncher();

  // Declared so that App (which keeps the shell) goes first, then the shell, then the server.
  BoundMethods methods;
  std::atomic<App*> routes{nullptr};
  shell::BridgeServer server(methods, localRoutes(routes));
  shell::BrowserShellOptions shellOptions;
  shellOptions.launcher = launcher;
  // A browser has no file dialogs to lend: a program driving the page answers them from a folder.
  if (auto answers = processEnvironment()("MERVIK_DIALOG_ANSWERS"); answers && !answers->empty()) {
    shellOptions.dialogs = shell::folderDialogs(*answers);
  }
  auto browser = std::make_shared<shell::BrowserShell>(server, std::move(shellOptions));
  App app(appEnvironment(sharedFolders, std::move(window), launcher, std::move(updates)));
  app.bind(methods);
  routes = &app;
  browser->bindRuntime(methods);
  const auto pageStorage = shell::bindPageStorage(methods, *sharedFolders, *browser);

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

// After the shell returned: starts the restarted program or the clean-up of a silent install.
void finishUpdate(DesktopUpdater* updates) {
  if (!updates) return;
  if (auto finished = updates->finish(); !finished) {
    logf("Finish Mervik update: %s", finished.error().text().c_str());
  }
}

bool haveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

#ifdef MERVIK_HAVE_GTK_HOST
// Milliseconds since this process was started by the system (its start time in
// /proc/self/stat, against the boot-time clock); -1 when unknown.
long long millisecondsSinceProcessStart() {
  std::FILE* stat = std::fopen("/proc/self/stat", "r");
  if (!stat) return -1;
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof(text) - 1, stat);
  std::fclose(stat);
  // Fields after the command name (which may hold spaces) start after the last ')'; the
  // start time is field 22, the 20th after it.
  std::string_view rest(text, n);
  const auto close = rest.rfind(')');
  if (close == std::string_view::npos) return -1;
  rest.remove_prefix(close + 2);
  for (int field = 3; field < 22; ++field) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return -1;
    rest.remove_prefix(space + 1);
  }
  const long long ticks = std::strtoll(std::string(rest.substr(0, rest.find(' '))).c_str(), nullptr, 10);
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
  const long long hz = sysconf(_SC_CLK_TCK);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000 - ticks * 1000 / hz;
}

// The first window process holds this lock for its life: its window keeps the class "Mervik"
// and the lasting web view folder.
HeldLock claimFirstWindow(const Folders& folders) {
  auto folder = namedLocksFolder(folders);
  if (!folder) return {};
  auto locks = linuxNamedLocks(*folder);
  if (!locks) return {};
  auto claim = (*locks)->claim(shell::kFirstWindowLock);
  return claim ? std::move(*claim) : HeldLock();
}

std::string classPrefix() {
  auto website = Website();
  return shell::windowClassPrefix(website ? website->Origin : "");
}

// The taskbar identity of this window process, claimed before the window exists and held
// until the process ends.
Result<shell::TaskbarGroup> claimTaskbarGroup() {
  auto folders = linuxFolders();
  if (!folders) return fail(folders.error());
  auto folder = namedLocksFolder(**folders);
  if (!folder) return fail(folder.error());
  auto locks = linuxNamedLocks(*folder);
  if (!locks) return fail(locks.error());
  return shell::configureTaskbarGroup(**locks, classPrefix(), static_cast<long>(::getpid()));
}

// The desktop window: App behind the loopback bridge server, shown by a WebKitGTK view.
int runWindowHost(const StartOptions& start, std::shared_ptr<AccountWindow> window, shell::TaskbarGroup group,
                  std::shared_ptr<DesktopUpdater> updates) {
  auto folders = linuxFolders();
  if (!folders) {
    logf("Mervik: %s", folders.error().text().c_str());
    return 1;
  }
  std::shared_ptr<const Folders> sharedFolders = std::move(*folders);
  const HeldLock first = claimFirstWindow(*sharedFolders);
  const long pid = static_cast<long>(::getpid());

  shell::GtkHostOptions options;
  options.identity = group.identity;
  options.desktop = std::make_shared<shell::GtkDesktop>(
      shell::GtkDesktopOptions{.classPrefix = classPrefix(), .ringtone = shell::callRingtone()});
  options.folder = shell::chooseWebViewFolder(*sharedFolders, first.held(), pid);
  if (auto prepared = shell::prepareWebViewFolder(options.folder); !prepared) {
    // An ephemeral profile still shows the page; only web caches are lost.
    logf("Mervik: %s", prepared.error().text().c_str());
    options.folder = {};
  }
  options.startHidden = start.hidden;
  options.developerExtras = shell::developerExtrasByDefault();
  options.hardwareAcceleration = processEnvironment()("MERVIK_DISABLE_GPU").value_or("").empty();

  shell::BridgeServerOptions serverOptions;
  if (!processEnvironment()("MERVIK_STARTUP_TRACE").value_or("").empty()) {
    serverOptions.onBridgeOpen = [opened = std::make_shared<std::atomic<bool>>(false)] {
      if (!opened->exchange(true)) {
        logf("Mervik: bridge opened %lld ms after the process started", millisecondsSinceProcessStart());
      }
    };
    serverOptions.onFirstCall = [] {
      logf("Mervik: first bridge call %lld ms after the process started", millisecondsSinceProcessStart());
    };
  }

  // Declared so that App (which keeps the shell) goes first, then the window, then the server.
  BoundMethods methods;
  std::atomic<App*> routes{nullptr};
  serverOptions.fallback = localRoutes(routes).fallback;
  shell::BridgeServer server(methods, std::move(serverOptions));
  int status = 0;
  {
    std::shared_ptr<shell::GtkHost> host;
    std::shared_ptr<ProcessLauncher> launcher = linuxProcessLauncher();
    App app(appEnvironment(sharedFolders, std::move(window), launcher, std::move(updates), options.desktop));
    app.bind(methods);
    routes = &app;
    auto made = shell::GtkHost::create(server, options);
    if (!made) {
      logf("Mervik: %s", made.error().text().c_str());
      status = 1;
    } else {
      host = std::move(*made);
      host->bindRuntime(methods);
      const auto pageStorage = shell::bindPageStorage(methods, *sharedFolders, *host);
      if (auto started = server.start(); !started) {
        logf("Mervik: %s", started.error().text().c_str());
        status = 1;
      } else {
        // startup completes before the page is loaded; shutdown runs once the window is gone
        // and before the server waits for the calls still running.
        app.startup(host);
        host->run(server.launchUrl());
        app.shutdown();
      }
    }
    server.stop();
  }
  shell::removeWebViewFolder(options.folder);
  return status;
}
#endif

}  // namespace

int runProcess(const std::vector<std::string>& args, std::FILE* out) {
  const StartOptions start = parseCommandLine(args);
  if (start.host != ShellHost::Window) {
    // Before any thread starts, so that every thread inherits the mask.
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  const std::shared_ptr<DesktopUpdater> updates = makeUpdater(start);
  if (start.mode == StartMode::CleanupUpdate) {
    if (updates) {
      if (auto cleaned = updates->cleanupBackup(); !cleaned) {
        logf("Clean up Mervik update: %s", cleaned.error().text().c_str());
      }
    }
    return 0;
  }

  auto selection = prepareSelection(start);
  if (!selection) {
    if (start.mode == StartMode::AccountWindow) writeLine(out, selection.error().text());
    logf("Mervik window: %s", selection.error().text().c_str());
    return 0;
  }
  if (start.host != ShellHost::Window) {
    if (start.mode == StartMode::AccountWindow) writeLine(out, "OK");
    int status = 0;
    {
      const BackgroundCleanup cleanup(updates);
      status = runBrowserHost(start, std::move(*selection), updates, out);
    }
    if (status == 0) finishUpdate(updates.get());
    return status;
  }
#ifdef MERVIK_HAVE_GTK_HOST
  auto group = claimTaskbarGroup();
  if (!group) {
    if (start.mode == StartMode::AccountWindow) writeLine(out, group.error().text());
    logf("Mervik window: %s", group.error().text().c_str());
    return 0;
  }
#endif
  if (start.mode == StartMode::AccountWindow) writeLine(out, "OK");

  if (!haveDisplay()) {
    logf("Mervik: no display to open the window on; \"--browser\" opens the page in a browser, "
         "\"--serve-only\" prints its address");
    return 1;
  }
#ifdef MERVIK_HAVE_GTK_HOST
  int status = 0;
  {
    const BackgroundCleanup cleanup(updates);
    status = runWindowHost(start, std::move(*selection), std::move(*group), updates);
  }
  if (status == 0) finishUpdate(updates.get());
  // The group claim ended with runWindowHost, after the window was gone.
  return status;
#else
  logf("Mervik: this build has no desktop window; use \"--browser\" or \"--serve-only\"");
  return 1;
#endif
}

}  // namespace mervik
