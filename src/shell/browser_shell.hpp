#pragma once
// The browser host's side of ShellContext: events go over the bridge server, URLs open with
// xdg-open, file dialogs come from a provider the host (or a test) sets, and quit ends the
// host's quit Context. Also registers the shell runtime calls the page makes.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "shell/bound_methods.hpp"
#include "shell/bridge_server.hpp"
#include "shell/shell_context.hpp"
#include "util/context.hpp"

namespace mervik::shell {

// File dialogs for a host that has no window of its own. Called from any thread.
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // The chosen file, "" when cancelled.
  [[nodiscard]] virtual Result<std::string> openFile(const std::string& title) = 0;
  [[nodiscard]] virtual Result<std::string> saveFile(const std::string& title, const std::string& suggestedName) = 0;
};

struct BrowserShellOptions {
  // Starts the URL opener; absent: URLs are not opened (logged).
  std::shared_ptr<ProcessLauncher> launcher;
  std::filesystem::path opener = "/usr/bin/xdg-open";
  // Absent: dialogs fail with errNoDialogs.
  std::shared_ptr<DialogProvider> dialogs;
};

// The browser host cannot show file dialogs without a provider.
extern const Error errNoDialogs;

// Names of the shell runtime calls on the bridge.
inline constexpr std::string_view kRuntimeOpenURL = "runtime.OpenURL";
inline constexpr std::string_view kRuntimeClipboardSetText = "runtime.ClipboardSetText";
inline constexpr std::string_view kRuntimeWindowMinimise = "runtime.WindowMinimise";
inline constexpr std::string_view kRuntimeWindowToggleMaximise = "runtime.WindowToggleMaximise";
inline constexpr std::string_view kRuntimeWindowIsMaximised = "runtime.WindowIsMaximised";
inline constexpr std::string_view kRuntimeQuit = "runtime.Quit";

// True for the addresses openURL hands to the system: absolute http, https and mailto links.
bool isOpenableUrl(std::string_view url);

class BrowserShell final : public ShellContext {
 public:
  // `server` must outlive the shell.
  BrowserShell(BridgeServer& server, BrowserShellOptions options);
  // Ends the URL openers that still run and removes the launch pages.
  ~BrowserShell() override;

  void emit(std::string_view name, std::string args) override;
  // Refuses (logs) anything isOpenableUrl rejects; the URL is one argument, no shell involved.
  [[nodiscard]] Result<void> openURL(const std::string& url) override;
  // Opens `launchUrl` in the browser without putting it on a command line, where other local
  // users could read it: the browser is sent to a private page in `folder` (0700, created when
  // missing) that forwards there. The page is removed when the shell ends.
  [[nodiscard]] Result<void> openLaunchPage(const std::string& launchUrl, const std::filesystem::path& folder);
  [[nodiscard]] Result<std::string> openFileDialog(const std::string& title) override;
  [[nodiscard]] Result<std::string> saveFileDialog(const std::string& title, const std::string& suggestedName) override;
  void quit() override;

  // Ends once quit() was called.
  Context quitContext() const { return quit_; }

  // Registers the runtime calls: open URL, clipboard (false: the page uses the browser's own),
  // minimise / toggle maximise (nothing to do in a browser tab), is maximised (false), quit.
  void bindRuntime(BoundMethods& methods);

 private:
  BridgeServer& server_;
  const BrowserShellOptions options_;
  const Context quit_ = Context::background().withCancel();
  const Context life_ = Context::background().withCancel();
  std::mutex mu_;
  std::vector<std::thread> reapers_;
  std::vector<std::filesystem::path> launchPages_;
};

}  // namespace mervik::shell
