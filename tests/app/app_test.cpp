/*
 * Drives an App through fakes and checks what comes back by way of the bound method table, the
 * Platform callbacks, the shell and the files it leaves on disk. A test builds an AppFixture,
 * turns it into an AppEnvironment, constructs the App from that and calls startup with the
 * RecordingShell, whose lists then show what the App asked for. Where bound methods are used, bind
 * comes before startup, and some tests call methods before startup or after shutdown on purpose.
 * The App reads its environment variables through a pointer into the fixture, so the fixture is
 * declared first and outlives it.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <thread>

#include "app/desktop_account_store.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/voice/voice_diagnostic.hpp"
#include "support/fake_websocket_server.hpp"
#include "support/platform_fakes.hpp"
#include "util/json.hpp"
#include "support/temp_dir.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// Records what App asked of the shell.
class RecordingShell final : public ShellContext {
 public:
  // One shell event. `args` is the JSON array as text, kept unparsed so that tests can compare it
  // byte for byte, spacing and escapes included.
  struct Emitted {
    std::string name;
    std::string args;
  };

  // The name is copied because a string_view may refer to text that ends with the call; the
  // arguments are already owned here and are moved.
  void emit(std::string_view name, std::string args) override {
    std::lock_guard lock(mu);
    emitted.push_back({std::string(name), std::move(args)});
  }
  // The address is recorded before the outcome is decided, so `opened` also holds the ones that
  // failed.
  Result<void> openURL(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
    if (!browser) return fail(std::string(kOpenURLFailed));
    return {};
  }
  // Only the title is recorded. The fixed path lets a test tell that the Platform callback hands
  // the dialog's answer on unchanged.
  Result<std::string> openFileDialog(const std::string& title) override {
    std::lock_guard lock(mu);
    titles.push_back(title);
    return std::string("/picked/file.txt");
  }
  // The suggested name comes back inside the path, so one comparison shows both that it reached
  // the dialog and that the answer was returned: "отчёт.pdf" gives "/saved/отчёт.pdf".
  Result<std::string> saveFileDialog(const std::string& title, const std::string& suggestedName) override {
    std::lock_guard lock(mu);
    titles.push_back(title);
    return "/saved/" + suggestedName;
  }
  void quit() override {}

  // Guards the lists below; tests take it as well when they read them. It is not recursive, so a
  // test must let go of it before calling anything that ends in a method of this shell on the same
  // thread.
  std::mutex mu;
  bool browser = true;  // false: opening addresses fails
  std::vector<Emitted> emitted;
  std::vector<std::string> opened;
  std::vector<std::string> titles;
};

// The fakes and settings behind one App. The fakes are shared pointers, so a test can go on
// changing them after the App has received its environment.
struct AppFixture {
  std::shared_ptr<test::FakeFolders> folders = std::make_shared<test::FakeFolders>();
  std::shared_ptr<test::FakeInputState> input = std::make_shared<test::FakeInputState>();
  test::TempDir dir;
  // The only variables the App finds through its `env` hook. The map starts empty, so the hook
  // passes on nothing from the machine running the test.
  std::map<std::string, std::string> env;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();

  // Each call builds a new AppEnvironment over the same fakes. With `withInput` false the input
  // state stays null, which stands for a desktop that has no source of idle time.
  AppEnvironment environment(bool withInput = true) {
    AppEnvironment e;
    e.folders = folders;
    // Captures a pointer to the map, not a copy: a variable set after startup is seen by the next
    // lookup. The fixture must therefore neither move nor die while the App can still call this.
    e.env = [vars = &env](const std::string& name) -> std::optional<std::string> {
      auto it = vars->find(name);
      // An unset variable is nullopt, which keeps it distinct from one set to an empty string.
      if (it == vars->end()) return std::nullopt;
      return it->second;
    };
    if (withInput) e.input = input;
    return e;
  }
};

// Calls a bound method the way the page does, with its arguments as a JSON array. `argsJson` must
// be well-formed: boost::json::parse throws on bad text, which ends the test instead of coming
// back as the method's error.
Result<boost::json::value> callWith(const BoundMethods& methods, std::string_view name, std::string_view argsJson) {
  return methods.call(name, boost::json::parse(argsJson).as_array());
}

// The core opens only the browser sign-in page, and waits for the website afterwards: an
// address that did not open goes to the page, which offers it to copy.
TEST(App, AnAddressThatDidNotOpenIsReportedToThePage) {
  AppFixture f;
  // Set before startup, so the shell refuses from the first address on.
  f.shell->browser = false;
  App app(f.environment());
  app.startup(f.shell);
  Platform p = app.platform();
  ASSERT_TRUE(p.OpenURL);
  // The quotes in the address check its encoding: each one must come out as \" inside the JSON
  // string of the event.
  p.OpenURL("https://example.org/register#port=1&state=\"x\"");
  // Taken only after OpenURL has returned, because emit locks the same mutex. The size is checked
  // at once, without polling, so the event has to be out by then.
  std::lock_guard lock(f.shell->mu);
  ASSERT_EQ(f.shell->emitted.size(), 1u);
  EXPECT_EQ(f.shell->emitted[0].name, "mervik-open-url-failed");
  EXPECT_EQ(f.shell->emitted[0].args,
            R"(["https://example.org/register#port=1&state=\"x\"","Не удалось открыть браузер"])");
}

// Goes through the Platform that the App builds for the core: first the plain values, then each
// callback, compared with what the shell or a fake saw.
TEST(App, PlatformCarriesTheDesktopValues) {
  AppFixture f;
  App app(f.environment());
  app.startup(f.shell);
  Platform p = app.platform();

  EXPECT_EQ(p.Device, "desktop");
  // The data folder stays empty although the history folder is a full path under the fake config
  // folder.
  EXPECT_EQ(p.DataDir, "");
  EXPECT_EQ(p.HistoryDir, (f.folders->config() / "Mervik" / "history").string());
  // This environment was given neither a window nor a token store, and both members are expected
  // to be empty.
  EXPECT_FALSE(p.Window);
  EXPECT_FALSE(p.CacheCipher);

  ASSERT_TRUE(p.OpenFile);
  EXPECT_EQ(p.OpenFile().value(), "/picked/file.txt");
  ASSERT_TRUE(p.SaveFile);
  EXPECT_EQ(p.SaveFile("отчёт.pdf").value(), "/saved/отчёт.pdf");
  ASSERT_TRUE(p.OpenURL);
  p.OpenURL("https://example.org/");
  {
    // The block ends the lock before Emit below, which reaches the shell's emit and would
    // otherwise lock a mutex this thread already holds.
    std::lock_guard lock(f.shell->mu);
    // Titles stand in the order of the calls: OpenFile first, then SaveFile.
    EXPECT_EQ(f.shell->titles, (std::vector<std::string>{"Отправить как файл", "Сохранить вложение"}));
    EXPECT_EQ(f.shell->opened, std::vector<std::string>{"https://example.org/"});
    // An address that opened produces no event; only a failure is reported to the page.
    EXPECT_TRUE(f.shell->emitted.empty());
  }

  // The event goes out as the second value, byte for byte; the attempt id is JSON-encoded.
  ASSERT_TRUE(p.Emit);
  // The uneven spacing around the comma is deliberate: parsing and serializing the event again
  // would drop it. The id a"1 does need encoding and becomes "a\"1".
  p.Emit("a\"1", R"({"type":"x" , "n":1})");
  {
    std::lock_guard lock(f.shell->mu);
    ASSERT_EQ(f.shell->emitted.size(), 1u);
    EXPECT_EQ(f.shell->emitted[0].name, "mervik");
    EXPECT_EQ(f.shell->emitted[0].args, R"(["a\"1",{"type":"x" , "n":1}])");
  }

  ASSERT_TRUE(p.IdleTime);
  // The source exists but has no reading yet, so the callback is set and answers nullopt. An
  // absent source leaves the callback itself empty.
  EXPECT_EQ(p.IdleTime(), std::nullopt);
  // Changed after `p` was taken: the callback asks the input state on each call and does not keep
  // an earlier answer.
  f.input->setIdleTime(150s);
  EXPECT_EQ(p.IdleTime(), std::chrono::milliseconds(150s));

  ASSERT_TRUE(p.LoadConfig);
  auto named = f.dir.write("server.json", toBytes(R"({"url":"ws://127.0.0.1:9/ws","token":"t"})"));
  ASSERT_TRUE(named.has_value());
  // Set after startup and after the Platform was built, so LoadConfig must look the variable up
  // when it is called.
  f.env["MERVIK_CONFIG"] = named->string();
  auto loaded = p.LoadConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->URL, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(loaded->Token, "t");
  app.shutdown();
}

// The direct-voice journal exists from startup to shutdown: samples before it are ignored, the
// ones queued while it lives are on disk once shutdown returns, later ones are dropped.
TEST(App, TheDirectVoiceJournalLivesFromStartupToShutdown) {
  // Binding comes before startup because the first sample is logged before the App has started.
  AppFixture f;
  App app(f.environment());
  BoundMethods methods;
  app.bind(methods);
  const auto journal = f.folders->config() / "Mervik" / "logs" / "voice-p2p.jsonl";
  // Logs one sample that can be told apart by its epoch. The call must succeed even outside the
  // journal's life: a sample that is ignored or dropped is not an error for the page. A failed
  // ASSERT here leaves only the lambda, not the test.
  const auto sample = [&](int epoch) {
    auto logged = callWith(methods, "LogP2PAudioDiagnostic",
                           R"([{"event":"sample","context":"running","epoch":)" + std::to_string(epoch) + "}]");
    ASSERT_TRUE(logged.has_value()) << logged.error().text();
  };
  sample(1);
  app.startup(f.shell);
  sample(2);
  sample(3);
  // The file is read below without any waiting, so shutdown may return only when samples 2 and 3
  // have been written.
  app.shutdown();
  sample(4);

  std::ifstream in(journal);
  std::vector<std::uint64_t> epochs;
  // The journal holds one JSON document per line, so each line must parse by itself.
  for (std::string line; std::getline(in, line);) {
    auto parsed = parseJson(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    epochs.push_back(parsed->at("audio").at("epoch").to_number<std::uint64_t>());
  }
  // Compares order as well as content. A 1 would mean that a sample from before startup was kept,
  // a 4 that one was written after shutdown.
  EXPECT_EQ(epochs, (std::vector<std::uint64_t>{2, 3}));
}

// The voice session's records go to the same journal, as its "network" part.
TEST(App, TheVoiceSessionRecordsGoToTheDirectVoiceJournal) {
  AppFixture f;
  App app(f.environment());
  EXPECT_FALSE(app.platform().LogVoiceDiagnostic) << "no journal before startup";
  app.startup(f.shell);
  // Taken anew after startup: the Platform asked for above has no logger, and a copy kept from
  // that time would not gain one.
  Platform p = app.platform();
  ASSERT_TRUE(p.LogVoiceDiagnostic);
  VoiceDiagnostic record;
  record.Session = 2;
  record.Event = "configured";
  record.Configured = true;
  p.LogVoiceDiagnostic(record);
  app.shutdown();

  std::ifstream in(f.folders->config() / "Mervik" / "logs" / "voice-p2p.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto parsed = parseJson(line);
  ASSERT_TRUE(parsed.has_value()) << line;
  // Both sides are compared as serialized text, so the order of the fields counts too.
  EXPECT_EQ(serializeJson(parsed->at("network")), serializeJson(record.toJson()));
  // One record gives exactly one line; a second would mean that it was written twice or that
  // something else shares the journal.
  EXPECT_FALSE(std::getline(in, line));
}

// Without an input state the callback is empty, so the core can tell "cannot be known" from "no
// reading yet", which is a callback that answers nullopt.
TEST(App, NoIdleSourceWithoutInputState) {
  AppFixture f;
  App app(f.environment(false));
  app.startup(f.shell);
  EXPECT_FALSE(app.platform().IdleTime);
}

// With nothing downloaded, the ready check answers false as a normal result, and the address of
// the encoder answers like any missing file.
TEST(App, TheSpeechEncoderIsAbsentUntilDownloaded) {
  AppFixture f;
  App app(f.environment());
  BoundMethods methods;
  app.bind(methods);
  app.startup(f.shell);
  auto ready = callWith(methods, "TranscriptionModuleReady", "[]");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, boost::json::value(false));
  WebRequest request;
  request.method = "GET";
  // Path and target are equal because the request has no query.
  request.path = request.target = "/vendor/gigaam/encoder_int8.onnx";
  auto answer = app.serveHTTP(request);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "404 page not found\n");
  // The same request with another method: the refusal of the method wins over the missing file, so
  // the answer is 405 and not 404.
  request.method = "PUT";
  EXPECT_EQ(app.serveHTTP(request).status, 405);
}

// Walks the method table through the App's life: calls before startup, the exact set of names, the
// errors of a window without an account, and a second shutdown.
TEST(App, BoundMethodsReachTheCoreClient) {
  AppFixture f;
  auto named = f.dir.write("server.json", toBytes(R"({"url":"ws://127.0.0.1:9/ws"})"));
  ASSERT_TRUE(named.has_value());
  f.env["MERVIK_CONFIG"] = named->string();

  App app(f.environment());
  BoundMethods methods;
  app.bind(methods);
  // Bound before startup (the shell never calls then): an error, not a crash.
  // Arguments are checked first, so a wrong call is reported as such even then.
  struct EarlyCase {
    const char* method;
    const char* args;
    const char* error;
  };
  // Messages count arguments from 1, so the 5 at index 1 of ["a",5] is "argument 2".
  const EarlyCase earlyCases[] = {
      {"Send", R"(["a","{}"])", "application is not started"},
      {"MediaCacheSize", "[]", "application is not started"},
      {"SendChatImage", R"(["a","room","x.png","","tag",""])", "application is not started"},
      {"Connect", R"(["a",5])", "argument 2 must be text"},
      {"SendAttachmentReply", R"(["a","room","m-1","image",7,0,""])", "argument 5 must be text"},
  };
  for (const auto& c : earlyCases) {
    auto early = callWith(methods, c.method, c.args);
    ASSERT_FALSE(early.has_value()) << c.method << c.args;
    EXPECT_EQ(early.error().text(), c.error) << c.method << c.args;
  }

  // The list of names below is complete and in byte order, where capitals sort before small
  // letters: "LogVoiceDiagnostic" stands before "Login". A method added to the table needs its
  // entry at the right place.
  app.startup(f.shell);
  // No process launcher in this environment: no account windows to open.
  EXPECT_EQ(methods.names(),
            (std::vector<std::string>{"AccountSessions",
                                      "AccountTOTP",
                                      "Accounts",
                                      "AddSticker",
                                      "AddStickerToPack",
                                      "ApplyUpdate",
                                      "AttachmentBuffer",
                                      "CancelAttachment",
                                      "CancelAttachmentTransfer",
                                      "CancelLogin",
                                      "CheckForUpdate",
                                      "ClearLocalAttachments",
                                      "ClearMediaCache",
                                      "Connect",
                                      "CopyMessageSticker",
                                      "DeleteSticker",
                                      "DownloadTranscriptionModule",
                                      "DownloadVoiceModule",
                                      "EditStickerPack",
                                      "EmailLogin",
                                      "GetAutostart",
                                      "IsSecondaryWindow",
                                      "LocalAttachmentSize",
                                      "LocalAttachmentType",
                                      "LocalHistory",
                                      "LocalSteam",
                                      "LocalSteamSupported",
                                      "LogP2PAudioDiagnostic",
                                      "LogVoiceDiagnostic",
                                      "Login",
                                      "Logout",
                                      "MediaCacheSize",
                                      "ProcessVoiceIsolation",
                                      "ReceiveAttachment",
                                      "RestartForUpdate",
                                      "ResumeAttachmentDownload",
                                      "RevokeSession",
                                      "SaveAttachment",
                                      "SaveSticker",
                                      "Send",
                                      "SendAttachment",
                                      "SendAttachmentReply",
                                      "SendChatImage",
                                      "SendDroppedDocument",
                                      "SendImageAttachment",
                                      "SendVoiceAttachment",
                                      "SendVoiceFrame",
                                      "SetAccountPIN",
                                      "SetAutostart",
                                      "SetLocalSteamAudience",
                                      "StartVoiceIsolation",
                                      "StickerCatalogHost",
                                      "StickerMessagePack",
                                      "StickerPacks",
                                      "StopVoiceIsolation",
                                      "SwitchAccount",
                                      "TranscriptionModuleReady",
                                      "UpdateState",
                                      "UpdateVersion",
                                      "VoiceDiagnosticsEnabled",
                                      "VoiceModuleStatus",
                                      "WatchTalkKey"}));

  // `error` is a std::string here, unlike in EarlyCase, because some rows use a text taken from an
  // Error object.
  struct Case {
    const char* method;
    const char* args;
    std::string error;
  };
  // The methods that need the file connection share this error. A row that expects it shows that
  // its arguments passed their checks and only the connection was lacking.
  const std::string noFiles = errNoFileConnection.text();
  // The rows pin down which check speaks first. The number of arguments comes before their
  // meaning, and bad content before the missing connection: "{not json" is reported as a bad
  // message, while a valid ping gets as far as "no connection". In the same way the crop [0,0,8,8]
  // reaches the connection check, but the text "0,0,8,8" is refused before it.
  const Case cases[] = {
      // No account is signed in to this window yet.
      {"Connect", R"(["a","nick"])", "Требуется повторный вход в Mervik"},
      {"Send", R"(["a","{\"type\":\"ping\"}"])", "Нет соединения с сервером"},
      {"Send", R"(["a","{not json"])", "Некорректное сообщение"},
      {"Send", R"(["a"])", "expected 2 arguments, got 1"},
      {"SendVoiceFrame", R"(["a","0123456789abcdef01234567","AAAA"])", "Некорректный аудиокадр"},
      {"Connect", R"(["a",5])", "argument 2 must be text"},
      {"SwitchAccount", R"(["acc-9","123456"])", "Аккаунт не найден"},
      {"SwitchAccount", R"(["acc-9"])", "expected 2 arguments, got 1"},
      {"SetAccountPIN", R"(["acc-9","","123456"])", "Требуется PIN-код"},
      {"AccountSessions", R"(["acc-9"])", "Требуется повторный вход в Mervik"},
      {"RevokeSession", R"(["acc-9","s-1"])", "Требуется повторный вход в Mervik"},
      {"AccountTOTP", R"(["acc-9","status",""])", "Требуется повторный вход в Mervik"},
      {"AccountTOTP", R"(["acc-9","status"])", "expected 3 arguments, got 2"},
      // A picked file brings its own name, size and data: whatever stands there is ignored.
      {"SendAttachmentReply", R"(["a","room","m-1","picker","",0,""])", noFiles},
      {"SendAttachmentReply", R"(["a","room","m-1","picker",null,null,null])", noFiles},
      {"SendAttachmentReply", R"(["a","room","m-1","picker",5,"big",[1]])", noFiles},
      {"SendAttachmentReply", R"(["a","room","m-1","picker"])", "expected 7 arguments, got 4"},
      {"SendAttachmentReply", R"(["a","room","m-1","document","a.txt",null,""])", "argument 6 must be an integer"},
      {"SendAttachmentReply", R"(["a","room","m-1","image",7,0,""])", "argument 5 must be text"},
      {"SendAttachmentReply", R"(["a","room","m-1","sticker","",0,""])", "Неизвестный тип вложения"},
      {"SetLocalSteamAudience", R"(["a","friends"])", noFiles},
      // Without an updater the update controls have nothing to do.
      {"RestartForUpdate", "[]", "Обновление недоступно"},
      {"ApplyUpdate", "[]", "Обновление недоступно"},
      // The crop of a sticker is a list of integers, or nothing.
      {"SaveSticker", R"(["a","","a.png","AAAA","",[]])", noFiles},
      {"SaveSticker", R"(["a","","a.png","AAAA","",null])", noFiles},
      {"SaveSticker", R"(["a","","a.png","AAAA","",[0,0,8,8]])", noFiles},
      {"SaveSticker", R"(["a","","a.png","AAAA","","0,0,8,8"])", "Некорректная область обрезки GIF"},
      {"SaveSticker", R"(["a","","a.png","AAAA","",[0,"0",8,8]])", "Некорректная область обрезки GIF"},
      {"SaveSticker", R"(["a","","a.png","AAAA",""])", "expected 6 arguments, got 5"},
      {"StickerMessagePack", R"(["a","room","m-1"])", noFiles},
      {"EditStickerPack", R"(["a","create","","Коты"])", noFiles},
      {"SetLocalSteamAudience", R"(["a","all"])", "Некорректная видимость игрового статуса"},
      {"LocalSteam", R"(["a",true])", noFiles},
      {"LocalSteam", R"(["a","yes"])", "argument 2 must be true or false"},
      {"SetAutostart", R"([true])", "expected 2 arguments, got 1"},
  };
  for (const auto& c : cases) {
    auto result = callWith(methods, c.method, c.args);
    ASSERT_FALSE(result.has_value()) << c.method << c.args;
    // The whole text is compared, since this is what the page receives.
    EXPECT_EQ(result.error().text(), c.error) << c.method << c.args;
  }

  // The other update methods answer at once: no version (the page hides its controls), no state.
  const std::pair<const char*, std::string> quiet[] = {
      {"UpdateVersion", "\"\""}, {"CheckForUpdate", "\"\""}, {"UpdateState", R"({"ready":"","restart":""})"}};
  // Answers are compared as serialized JSON: an empty string is the two characters "", and the
  // order of the keys in UpdateState matters.
  for (const auto& [method, answer] : quiet) {
    auto result = callWith(methods, method, "[]");
    ASSERT_TRUE(result.has_value()) << method << ": " << result.error().text();
    EXPECT_EQ(serializeJson(*result), answer) << method;
  }

  // Changed while the App runs, so Connect must look up the configuration on each call. The same
  // arguments failed above for want of an account; now the missing file is reported first.
  f.env["MERVIK_CONFIG"] = (f.dir.path() / "missing.json").string();
  auto missing = callWith(methods, "Connect", R"(["a","nick"])");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Не удалось открыть файл подключения");

  app.shutdown();
  // A second shutdown must do no harm, as the shell may reach it by more than one path.
  app.shutdown();
}

// A window whose selection holds saved accounts: the page lists them and connects with the
// active one, all through the table.
TEST(App, AccountsAndConnectThroughTheTable) {
  // Saves two accounts, selects a window over them, then follows one connection from the page to a
  // fake server and back.
  AppFixture f;
  test::FakeWebSocketServer server;
  // The script serves any connection: accept the handshake, then send one "hello" event without
  // being asked.
  server.setDefaultScript(test::WsScript::accept({test::WsAction::text(R"({"type":"hello"})")}));
  auto named = f.dir.write("server.json", toBytes(R"({"url":")" + server.url("/ws") + R"("})"));
  ASSERT_TRUE(named.has_value());
  f.env["MERVIK_CONFIG"] = named->string();

  // This store is filled by the test, read when the window is selected and then given to the App,
  // so that all three see the same accounts.
  auto tokens = std::make_shared<TokenStore>(std::make_shared<test::FakeUserStore>(),
                                             std::make_shared<test::FakeDataProtection>());
  accountStore saved;
  // The active account is deliberately not the first by key; otherwise the checks of order and
  // token below would also pass for code that simply takes the first one.
  saved.Active = "b";
  saved.Accounts["a"].Name = "Аня";
  saved.Accounts["a"].Token = "token-a";
  saved.Accounts["b"].Name = "Юра";
  saved.Accounts["b"].Token = "token-b";
  // The accounts are stored under this origin and the window is selected with it, so both calls
  // must use the same value.
  const std::string origin = "https://mervik.app";
  ASSERT_TRUE(tokens->storeToken(origin, accountStoreJson(saved)).has_value());
  auto deps = desktopWindowDeps(*f.folders, tokens);
  ASSERT_TRUE(deps.has_value());
  // Must follow storeToken, because the selection is made from the accounts saved by then.
  auto window = prepareDesktopWindowSelection(origin, "", false, false, *deps);
  ASSERT_TRUE(window.has_value()) << window.error().text();

  auto environment = f.environment();
  environment.tokens = tokens;
  environment.window = *window;
  App app(environment);
  BoundMethods methods;
  app.bind(methods);
  app.startup(f.shell);

  auto list = callWith(methods, "Accounts", "[]");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  // The active account leads the list although "a" sorts before "b".
  EXPECT_EQ(serializeJson(*list),
            R"([{"id":"b","name":"Юра","active":true,"protected":false,"locked":false,"expired":false,"inUse":false},)"
            R"({"id":"a","name":"Аня","active":false,"protected":false,"locked":false,"expired":false,"inUse":false}])");
  auto secondary = callWith(methods, "IsSecondaryWindow", "[]");
  ASSERT_TRUE(secondary.has_value());
  EXPECT_EQ(*secondary, boost::json::value(false));

  // "attempt-1" ties the steps together: Send names the same attempt, and events from this
  // connection carry it back to the page.
  auto connected = callWith(methods, "Connect", R"(["attempt-1",""])");
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  auto conn = server.waitForConnection(0, 5s);
  ASSERT_TRUE(conn);
  // The header has to hold the token of the active account; "token-a" would mean the wrong one was
  // used. A missing header reads as an empty string and fails the comparison.
  EXPECT_EQ(conn->handshake().headers.get("X-Mervik-Session").value_or(""), "token-b");
  // The message is JSON text inside a JSON string, hence the escaped quotes. The server must
  // receive the inner text, {"type":"ping"}.
  auto sent = callWith(methods, "Send", R"(["attempt-1","{\"type\":\"ping\"}"])");
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  auto message = conn->waitForMessage(0, 5s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, R"({"type":"ping"})");

  // The server's event reaches the page as the shell event "mervik".
  bool forwarded = false;
  // The event arrives on its own time, so the list is polled: 500 rounds of 10 ms, about 5 seconds
  // at most.
  for (int i = 0; i < 500 && !forwarded; ++i) {
    {
      // Held only for the scan. Sleeping with the lock would keep emit waiting and delay the very
      // event this loop is looking for.
      std::lock_guard lock(f.shell->mu);
      // Other events may stand in the list, so any match counts, and |= keeps a match once it is
      // found.
      for (const auto& e : f.shell->emitted) forwarded |= e.args == R"(["attempt-1",{"type":"hello"}])";
    }
    if (!forwarded) std::this_thread::sleep_for(10ms);
  }
  // EXPECT and not ASSERT, so that the shutdown below still runs after a failure.
  EXPECT_TRUE(forwarded);
  app.shutdown();
}

}  // namespace
}  // namespace mervik

namespace mervik {
namespace {

// A Steam client that is never running.
class IdleSteam final : public SteamClientHost {
 public:
  // A path that does not exist, so no registry document can be read from it.
  std::filesystem::path registryDocument() const override { return "/nonexistent/registry.vdf"; }
  bool runsSteamClient(std::uint32_t) const override { return false; }
};

// Runs the same steps with and without a Steam host. Support depends on the host being there, not
// on a running client: IdleSteam denies every process and still counts as supported.
TEST(App, AutostartAndSteamThroughTheTable) {
  for (bool withSteam : {false, true}) {
    // A new fixture for each pass brings a new config folder, so the entry written in one pass
    // cannot be found by the next.
    AppFixture f;
    AppEnvironment environment = f.environment();
    if (withSteam) environment.steam = std::make_shared<IdleSteam>();
    App app(std::move(environment));
    BoundMethods methods;
    app.bind(methods);
    app.startup(f.shell);
    auto supported = callWith(methods, "LocalSteamSupported", "[]");
    ASSERT_TRUE(supported);
    EXPECT_EQ(*supported, boost::json::value(withSteam));

    auto off = callWith(methods, "GetAutostart", "[]");
    ASSERT_TRUE(off) << off.error().text();
    // Compared as JSON values, so here the order of the keys does not matter.
    EXPECT_EQ(*off, boost::json::parse(R"({"enabled":false,"inTray":false})"));
    // The arguments are "enabled" and then "inTray", as the next reading shows.
    ASSERT_TRUE(callWith(methods, "SetAutostart", "[true,true]"));
    auto on = callWith(methods, "GetAutostart", "[]");
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, boost::json::parse(R"({"enabled":true,"inTray":true})"));
    EXPECT_TRUE(std::filesystem::exists(f.folders->config() / "autostart" / "mervik.desktop"));
    // The tray choice is still true here, but with autostart off it must not keep the file alive.
    ASSERT_TRUE(callWith(methods, "SetAutostart", "[false,true]"));
    EXPECT_FALSE(std::filesystem::exists(f.folders->config() / "autostart" / "mervik.desktop"));
    app.shutdown();
  }
}

}  // namespace
}  // namespace mervik
