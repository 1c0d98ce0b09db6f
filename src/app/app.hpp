#pragma once
// App: the one object the shell binds to the page. `startup` creates the core client with the
// desktop's Platform; every bound method of the page is registered in `bind`; `shutdown` closes
// everything in a fixed order.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "shell/bound_methods.hpp"
#include "shell/shell_context.hpp"
#include "app/talk_key.hpp"
#include "app/transcription_module/transcription_module.hpp"
#include "app/token_store.hpp"
#include "app/update_methods.hpp"
#include "app/voice_journals/p2p_journal.hpp"
#include "core/client/accounts/account_window.hpp"
#include "platform/child_process.hpp"
#include "platform/desktop_integration.hpp"
#include "core/client/client.hpp"
#include "isolation/engine.hpp"
#include "platform/folders.hpp"
#include "platform/input_state.hpp"
#include "platform/steam_client.hpp"
#include "net/web_listener.hpp"

namespace mervik {

// The machine facilities App builds the Platform from.
struct AppEnvironment {
  std::shared_ptr<const Folders> folders;
  EnvLookup env;                          // the connection file's and the website's variables
  std::shared_ptr<InputState> input;      // idle time and the push-to-talk key; may be absent
  std::shared_ptr<TokenStore> tokens;     // protected per-user values; may be absent
  std::shared_ptr<AccountWindow> window;  // this window's account selection; may be absent
  std::shared_ptr<ProcessLauncher> launcher;  // for account windows; may be absent
  std::shared_ptr<const SteamClientHost> steam;  // the local Steam client; absent: no game detection
  std::shared_ptr<DesktopIntegration> desktop;  // tray, ringtone, taskbar badge; may be absent
  ClientSettings clientSettings;          // the session's timings (tests shorten them)
  std::shared_ptr<DesktopUpdater> updates;  // the self-updater; absent: updates are off
};

class App {
 public:
  explicit App(AppEnvironment environment);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Creates the core client. Runs once, before the page is loaded.
  void startup(std::shared_ptr<ShellContext> shell);
  // Closes the core client and the desktop parts in order. Idempotent.
  void shutdown();

  // Registers every bound method. The handlers need startup to have run before they are called.
  void bind(BoundMethods& methods);

  // The local requests the shell's server does not answer itself: the speech encoder, "/document", then the
  // client's media routes; 404 "404 page not found" while there is no client. Worker threads.
  WebResponse serveHTTP(const WebRequest& request);

  // The Platform record handed to the core (exposed for tests of its fields).
  Platform platform() const;

 private:
  [[nodiscard]] Result<Client*> client() const;
  journals::ConfigFolder configFolder() const;
  void emitTalkKey(std::int64_t generation, bool down);
  ActivityNotification activityNotification(const std::string& title, const std::string& body,
                                            const std::string& chatKey, const std::string& callKey) const;

  const AppEnvironment environment_;
  std::shared_ptr<ShellContext> shell_;
  std::unique_ptr<Client> core_;
  // core_ as the call and route threads see it: published once startup has made it, so a call
  // that slips in before startup finds nothing rather than a half-made client.
  std::atomic<Client*> started_{nullptr};
  // The direct-voice journal: made at startup, closed (not released) at shutdown, so a late
  // record is dropped rather than racing the release.
  std::shared_ptr<journals::P2PJournal> p2pLog_;
  Context ctx_ = Context::background().withCancel();
  // After ctx_: its watchers are bound to it.
  TalkKey talkKey_;
  std::unique_ptr<UpdateWatcher> updateWatcher_;
  // The speech encoder in the cache folder; downloads end with ctx_.
  std::unique_ptr<TranscriptionModule> transcription_;
  // Personal voice isolation, for the life of the process; closed at shutdown.
  std::unique_ptr<isolation::Engine> isolation_;
};

// <config folder>/Mervik/history: where the local history is kept.
std::filesystem::path historyFolder(const Folders& folders);

}  // namespace mervik
