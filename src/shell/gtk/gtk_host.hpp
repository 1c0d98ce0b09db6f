#pragma once
// The desktop window host: a frameless GTK 3 window with a WebKitGTK view that shows the page
// from the loopback bridge server (the launch address goes to the view in-process, never on a
// command line). It implements ShellContext for App: calls from worker threads are carried to
// the GTK thread and their answers carried back, and the GTK thread never waits for a worker.

#include <functional>
#include <memory>
#include <string>

#include "shell/bound_methods.hpp"
#include "shell/shell_context.hpp"
#include "shell/bridge_server.hpp"
#include "shell/gtk/webview_folder.hpp"
#include "shell/gtk/gtk_desktop.hpp"
#include "shell/gtk/window_identity.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik::shell {

struct GtkHostOptions {
  std::string title = "Mervik";
  int width = 1200;
  int height = 790;
  int minWidth = 780;
  int minHeight = 540;
  // Empty names leave GTK's own WM_CLASS.
  WindowIdentity identity;
  // An empty data path gives an ephemeral profile that keeps nothing on disk.
  WebViewFolder folder;
  bool startHidden = false;
  // The web inspector; on by default only in debug builds.
  bool developerExtras = false;
  // False turns GPU compositing off (a virtual X server has no GPU); true keeps WebKit's default.
  bool hardwareAcceleration = true;
  // Runs on the GTK thread at the page's first DOM-ready of the process; a reload does not
  // run it again.
  std::function<void()> onDomReady;
  // After onDomReady, for a hidden start: keeps the window in the notification area and
  // answers true. Absent or false: logged, and the window is shown.
  std::function<bool()> startInTray;
  // Attached to the window at the first DOM-ready (before onDomReady), let go when the loop
  // ends; keeps a hidden start in the tray when startInTray is absent. May be absent.
  std::shared_ptr<GtkDesktop> desktop;
  // Opens an address of another origin in the user's browser; absent: the system's default
  // handler. Runs on the GTK thread; false when the address could not be opened.
  std::function<bool(const std::string& url)> openExternal;
};

// Whether the build enables the web inspector by default (debug builds).
bool developerExtrasByDefault();

class GtkHost final : public ShellContext {
 public:
  // Initialises GTK on the calling thread, which becomes the GTK thread, and builds the
  // window (not shown yet). Fails when no display can be opened. `server` must outlive the
  // host and be started before run().
  [[nodiscard]] static Result<std::shared_ptr<GtkHost>> create(BridgeServer& server, GtkHostOptions options);
  // On the GTK thread.
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Registers the runtime calls of the page: open URL, clipboard text (true when set), window
  // move / edge resize started at the pointer, minimise, toggle maximise, is maximised, quit.
  void bindRuntime(BoundMethods& methods);

  // Shows the window (unless started hidden), loads `launchUrl` and runs the GTK loop until
  // quit(), the window's close request, SIGINT or SIGTERM. On the GTK thread, once.
  void run(const std::string& launchUrl);

  // Reloads the page. Any thread.
  void reload();

  void emit(std::string_view name, std::string args) override;
  [[nodiscard]] Result<void> openURL(const std::string& url) override;
  [[nodiscard]] Result<std::string> openFileDialog(const std::string& title) override;
  [[nodiscard]] Result<std::string> saveFileDialog(const std::string& title, const std::string& suggestedName) override;
  // Ends run(); calls waiting for the GTK thread then fail with errCanceled. Any thread.
  void quit() override;

  struct Impl;

 private:
  explicit GtkHost(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Runtime calls of the window beyond those the browser host has.
inline constexpr std::string_view kRuntimeWindowStartMove = "runtime.WindowStartMove";
// Argument: the edge, one of "n", "s", "e", "w", "ne", "nw", "se", "sw".
inline constexpr std::string_view kRuntimeWindowStartResize = "runtime.WindowStartResize";

}  // namespace mervik::shell
