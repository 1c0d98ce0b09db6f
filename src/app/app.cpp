/*
 * Joins the client core to the desktop shell and to the page it shows. The constructor builds the
 * parts that need no window, startup takes the shell and creates the core from the callbacks
 * platform() assembles, and bind registers the methods the page calls by name. Page calls and web
 * requests find the core through the atomic started_, which startup sets last; before that they
 * get an error or a 404. News for the page travels the other way, as shell events whose payload is
 * a JSON array of arguments.
 */
#include "app/app.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "app/attachment_methods.hpp"
#include "app/sticker_methods.hpp"
#include "app/autostart.hpp"
#include "app/client_method.hpp"
#include "app/connection_file.hpp"
#include "app/document_route.hpp"
#include "app/open_account_window.hpp"
#include "app/voice_journals/build_channel.hpp"
#include "app/voice_journals/voice_journal_methods.hpp"
#include "app/voice_isolation_methods.hpp"
#include "core/account/website.hpp"
#include "core/client/voice/voice_diagnostic.hpp"
#include "core/steam/local_steam_game.hpp"
#include "util/json.hpp"

namespace mervik {

// With a config folder of /home/u/.config the history goes to /home/u/.config/Mervik/history.
std::filesystem::path historyFolder(const Folders& folders) { return folders.config() / "Mervik" / "history"; }

// The other initialisers read the member environment_, because the parameter has been moved from.
// Members are initialised in the order the class declares them, so environment_ must stay declared
// ahead of talkKey_ and isolation_. The folders pointer is dereferenced here and must not be null.
App::App(AppEnvironment environment)
    : environment_(std::move(environment)),
      talkKey_(environment_.input, [this](std::int64_t generation, bool down) { emitTalkKey(generation, down); }, ctx_),
      isolation_(std::make_unique<isolation::Engine>(isolation::defaultEngineSettings(environment_.folders->cache()))) {
  // A website that cannot be worked out does not stop construction: the transcription settings
  // then get an empty origin.
  auto website = Website(environment_.env);
  transcription_ = std::make_unique<TranscriptionModule>(defaultTranscriptionSettings(
      [folders = environment_.folders]() -> Result<std::filesystem::path> {
        if (!folders) return fail("no cache folder");
        return folders->cache();
      },
      website ? website->Origin : std::string()));
}

// There is no flag that skips a second run, so when the owner has already called shutdown, every
// close and stop in it is repeated here and has to tolerate that.
App::~App() { shutdown(); }

// The callbacks capture copies of the environment's handles, the shell and the journal, and not
// this, so they do not reach back into App. A service the environment lacks leaves its callbacks
// at their Platform defaults.
Platform App::platform() const {
  Platform p;
  p.Device = "desktop";
  p.Window = environment_.window;
  p.Website = [env = environment_.env] { return Website(env); };
  if (auto tokens = environment_.tokens) {
    p.StoreToken = [tokens](const std::string& name, const std::string& value) {
      return tokens->storeToken(name, value);
    };
    p.ProtectCacheKey = [tokens](ByteView data, bool protect) { return tokens->protectUserData(data, protect); };
  }
  p.LoadConfig = [folders = environment_.folders, env = environment_.env] {
    return config(folders->executable(), env);
  };
  if (auto shell = shell_) {
    // Only the browser sign-in opens addresses from the core, and it keeps waiting for the
    // website's answer: the page learns the address it could not open, so the user can open
    // it by hand.
    p.OpenURL = [shell](const std::string& url) {
      if (auto opened = shell->openURL(url); !opened) {
        // The page receives the address first and the reason second.
        boost::json::array args{boost::json::string(url), boost::json::string(opened.error().text())};
        shell->emit(kOpenURLFailedEvent, serializeJson(args));
      }
    };
    p.OpenFile = [shell] { return shell->openFileDialog("Отправить как файл"); };
    p.SaveFile = [shell](const std::string& suggested) {
      return shell->saveFileDialog("Сохранить вложение", suggested);
    };
    // The event is JSON text already (server events are the bytes received); only the attempt
    // id needs encoding.
    p.Emit = [shell](const std::string& session, std::string event) {
      // Session a1 with the event {"n":1} becomes ["a1",{"n":1}]. The event is pasted in
      // unchecked, so it must be exactly one complete JSON value or the whole payload stops being
      // valid JSON.
      std::string args;
      // Two brackets, a comma and the two quotes round the session take 5 of the 8 spare bytes; a
      // session that needs more than 3 bytes of escapes only makes the string grow.
      args.reserve(session.size() + event.size() + 8);
      args += '[';
      args += serializeJson(boost::json::value(session));
      args += ',';
      args += event;
      args += ']';
      shell->emit("mervik", std::move(args));
    };
  }
  if (auto desktop = environment_.desktop) {
    p.Ring = [desktop](bool on) { desktop->setRinging(on); };
  }
  if (auto input = environment_.input) {
    p.IdleTime = [input] { return input->idleTime(); };
  }
  // The voice session writes its records with the client lock held: the journal only queues.
  if (auto log = p2pLog_) {
    p.LogVoiceDiagnostic = [log](const VoiceDiagnostic& d) { log->write(d.toJson()); };
  }
  p.DataDir = "";
  p.HistoryDir = historyFolder(*environment_.folders).string();
  return p;
}

// The order matters: platform() copies shell_ and p2pLog_ into its callbacks, so both must be set
// before the core is created. Assigning them later would not reach the callbacks already handed
// over.
void App::startup(std::shared_ptr<ShellContext> shell) {
  shell_ = std::move(shell);
  p2pLog_ = journals::P2PJournal::newP2PJournal(configFolder());
  core_ = Client::New(ctx_, "", platform(), environment_.clientSettings);
  // Updates are announced only when there is both a source of them and a shell to tell.
  if (auto updates = environment_.updates; updates && shell_) {
    updates->onAvailable([shell = shell_](const std::string& version) {
      boost::json::array args{boost::json::string(version)};
      shell->emit(kUpdateAvailableEvent, serializeJson(args));
    });
    updateWatcher_ = std::make_unique<UpdateWatcher>(updates, shell_, ctx_);
  }
  // Published last and with release order, so a thread that reads a non-null pointer with acquire
  // also sees everything startup wrote before it.
  started_.store(core_.get(), std::memory_order_release);
}

// The core is closed before the desktop and the journal because its callbacks ring through one and
// log to the other, so whatever it sends while closing still finds them open. The null checks
// cover an App that was never started; isolation_ needs none, as the constructor makes it.
// started_ stays set and core_ is not released, so a call arriving afterwards gets the closed
// core, not the "not started" error.
void App::shutdown() {
  if (updateWatcher_) updateWatcher_->stop();
  if (core_) core_->Close();
  if (environment_.desktop) environment_.desktop->close();
  if (p2pLog_) p2pLog_->close();
  isolation_->Close();
  talkKey_.stop();
  // Cancelled after the update watcher, the core and the talk key, which were all given this
  // context, have been told to stop.
  ctx_.cancel();
}

// Called only by the talk-key watcher, which a bound call starts after startup set the shell.
void App::emitTalkKey(std::int64_t generation, bool down) {
  if (!shell_) return;
  // Generation 3 with the key pressed is sent as [3,true].
  boost::json::array args{generation, down};
  shell_->emit("mervik-talk-key", serializeJson(args));
}

namespace {

// The keys of calls that ended: a list of texts.
Result<std::vector<std::string>> callKeyList(const boost::json::value& keys) {
  // One item that is not a text refuses the whole list, so ["a",5] dismisses nothing, while an
  // empty list is accepted.
  constexpr const char* kNotKeys = "call keys must be a list of texts";
  if (!keys.is_array()) return fail(kNotKeys);
  std::vector<std::string> out;
  for (const auto& key : keys.as_array()) {
    if (!key.is_string()) return fail(kNotKeys);
    out.emplace_back(key.as_string());
  }
  return out;
}

}  // namespace

// A popup's answers go to the page as events; the shell is captured, so a popup clicked while
// the application shuts down still reaches a live bridge.
ActivityNotification App::activityNotification(const std::string& title, const std::string& body,
                                               const std::string& chatKey, const std::string& callKey) const {
  ActivityNotification n;
  n.title = title;
  n.body = body;
  n.chatKey = chatKey;
  n.callKey = callKey;
  auto shell = shell_;
  // Without a shell the popup still has its texts and keys, but no actions, since there is nowhere
  // to send an answer.
  if (!shell) return n;
  // An empty key means the popup has no call to answer, and respond stays unset; openChat below
  // follows the same rule for chatKey. Accepting call c7 emits ["c7",true].
  if (!callKey.empty()) {
    n.respond = [shell, callKey](bool accept) {
      boost::json::array args{boost::json::string(callKey), accept};
      shell->emit("mervik-call-response", serializeJson(args));
    };
  }
  if (!chatKey.empty()) {
    n.openChat = [shell, chatKey] {
      boost::json::array args{boost::json::string(chatKey)};
      shell->emit("mervik-notification-chat", serializeJson(args));
    };
  }
  return n;
}

// Many handlers capture this, so the App must outlive the methods registered here.
void App::bind(BoundMethods& methods) {
  using Text = std::string;
  using Answer = Result<boost::json::value>;
  // The methods get a lookup and not a Client pointer, so binding does not need a started core.
  const ClientLookup core = [this] { return client(); };
  methods.add("Connect", clientMethod<Text, Text>(core, &Client::Connect));
  methods.add("Send", clientMethod<Text, Text>(core, &Client::Send));
  methods.add("Accounts", clientMethod<>(core, [](Client& c) { return accountInfoListJson(c.Accounts()); }));
  methods.add("Login", clientMethod<>(core, &Client::Login));
  methods.add("CancelLogin", clientMethod<>(core, &Client::CancelLogin));
  methods.add("EmailLogin", bound::typed<boost::json::value>([core](const boost::json::value& in) -> Answer {
    // The request is checked before the client is looked up, like any other argument.
    auto request = EmailRequest::fromJson(in);
    if (!request) return fail(request.error());
    auto c = core();
    if (!c) return fail(c.error());
    return bound::answer((*c)->EmailLogin(*request));
  }));
  methods.add("Logout", clientMethod<>(core, &Client::Logout));
  methods.add("SwitchAccount", clientMethod<Text, Text>(core, &Client::SwitchAccount));
  methods.add("SetAccountPIN", clientMethod<Text, Text, Text>(core, &Client::SetAccountPIN));
  methods.add("AccountSessions", clientMethod<Text>(core, &Client::AccountSessions));
  methods.add("RevokeSession", clientMethod<Text, Text>(core, &Client::RevokeSession));
  methods.add("AccountTOTP", clientMethod<Text, Text, Text>(core, &Client::AccountTOTP));
  methods.add("IsSecondaryWindow", bound::typed<>([this] { return AccountWindow::Secondary(environment_.window.get()); }));
  methods.add("LocalHistory", clientMethod<Text, Text, Text>(core, &Client::LocalHistory));
  methods.add("SendVoiceFrame", clientMethod<Text, Text, Text>(core, &Client::SendVoiceFrame));
  bindAttachmentMethods(methods, core);
  bindStickerMethods(methods, core);
  bindVoiceIsolationMethods(methods, *isolation_, ctx_, [env = environment_.env] { return Website(env); });
  // The journal is passed as a getter because p2pLog_ is null until startup creates it; a pointer
  // taken here could miss it.
  journals::bindVoiceJournalMethods(methods, {std::string(journals::kBuildChannel), configFolder(),
                                              [this] { return p2pLog_.get(); }});
  methods.add("GetAutostart", bound::typed<>([this] { return readAutostart(environment_.folders->config()); }));
  methods.add("SetAutostart", bound::typed<bool, bool>([this](bool enabled, bool inTray) {
    return writeAutostart(environment_.folders->config(), environment_.folders->executable(), enabled, inTray);
  }));
  methods.add("TranscriptionModuleReady", bound::typed<>([this] { return transcription_->TranscriptionModuleReady(); }));
  // The download runs under ctx_, the context that shutdown cancels.
  methods.add("DownloadTranscriptionModule", bound::typed<>([this]() -> Result<void> {
    return transcription_->DownloadTranscriptionModule(ctx_);
  }));
  methods.add("LocalSteamSupported", bound::typed<>([this] { return environment_.steam != nullptr; }));
  methods.add("SetLocalSteamAudience", clientMethod<Text, Text>(core, &Client::SetLocalSteamAudience));
  methods.add("LocalSteam", clientMethod<Text, bool>(core, [steam = environment_.steam](Client& c, const Text& session,
                                                                                          bool detect) {
    // The detector stays empty when the page did not ask for detection or there is no Steam
    // support. The core is called in either case, and it is the core that runs the detector, not
    // this handler.
    std::function<std::string()> detector;
    if (detect && steam) detector = [steam] { return detectLocalSteamGame(*steam); };
    return c.ShareLocalSteamGame(session, detector);
  }));
  methods.add("WatchTalkKey", bound::typed<std::int64_t, std::int64_t>([this](std::int64_t generation, std::int64_t key) {
    return talkKey_.watch(generation, key);
  }));
  // These names exist only when the environment has a desktop at the time of binding; otherwise
  // the page's calls to them find no method registered here.
  if (auto desktop = environment_.desktop) {
    methods.add("ConfigureDesktop", bound::typed<bool, bool>([desktop](bool notifications, bool minimiseToTray) {
      return desktop->configure(notifications, minimiseToTray);
    }));
    methods.add("NotifyActivity", bound::typed<Text, Text, bool, Text, Text>(
                                      [this, desktop](const Text& title, const Text& body, bool /*onlyInBackground*/,
                                                      const Text& chatKey, const Text& callKey) {
                                        // The popup is built at call time, so it picks up the
                                        // shell that startup has set by then.
                                        return desktop->notifyActivity(activityNotification(title, body, chatKey, callKey));
                                      }));
    methods.add("DismissCallNotifications", bound::typed<boost::json::value>([desktop](const boost::json::value& keys) -> Result<void> {
      auto list = callKeyList(keys);
      if (!list) return fail(list.error());
      return desktop->dismissCallNotifications(std::move(*list));
    }));
    methods.add("SetTaskbarAvatar", bound::typed<Text, Text>([desktop](const Text& name, const Text& png) -> Result<void> {
      // The picture is parsed first, so a bad one is refused before the desktop is touched.
      auto avatar = parseTaskbarAvatar(name, png);
      if (!avatar) return fail(avatar.error());
      return desktop->setTaskbarAvatar(std::move(*avatar));
    }));
  }
  // The account is read straight from started_ and not through client(), because before startup an
  // empty id is the wanted answer here, not an error.
  bindUpdateMethods(methods, {environment_.updates, ctx_,
                              [this] {
                                Client* core = started_.load(std::memory_order_acquire);
                                return core ? core->ActiveAccountID() : std::string();
                              },
                              [this] { return AccountWindow::Secondary(environment_.window.get()); },
                              [this] {
                                if (shell_) shell_->quit();
                              }});
  if (environment_.launcher) {
    methods.add("OpenAccountWindow", bound::typed<Text>([this](const Text& id) {
      return openAccountWindow(*environment_.launcher, environment_.folders->executable(), id);
    }));
  }
}

// The transcription module is asked first, so its assets are served even before startup. Only the
// exact path /document is taken as an upload; /document/1, for example, goes on to the core.
WebResponse App::serveHTTP(const WebRequest& request) {
  if (auto asset = transcription_->serveTranscriptionAsset(request)) return std::move(*asset);
  Client* core = started_.load(std::memory_order_acquire);
  if (!core) return WebResponse::text(404, "404 page not found\n");
  if (request.path == "/document") return serveDocumentUpload(*core, request);
  return core->ServeHTTP(request);
}

// Hands out a function and not a path, so the folder is looked up when the journal code asks for
// it, and a failure can be reported there.
journals::ConfigFolder App::configFolder() const {
  return [folders = environment_.folders]() -> Result<std::filesystem::path> { return folders->config(); };
}

// The pointer is borrowed: core_ keeps ownership, so callers must not delete it or hold it beyond
// the App's life.
Result<Client*> App::client() const {
  // The shell loads the page only after startup; this guards a call that slips past that.
  Client* core = started_.load(std::memory_order_acquire);
  if (!core) return fail("application is not started");
  return core;
}

}  // namespace mervik
