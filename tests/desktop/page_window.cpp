/*
 * Puts the app's page in a GTK window against an in-process service and drives it both by scripts
 * and by real input. A script leaves as a bridge event carrying a token; the driver in the page
 * runs it and calls a bound method, which files the answer under that token and wakes the waiting
 * eval. The constructor builds the whole chain and leaves a text in error when a step fails, so
 * that has to be checked before run(). Since run() occupies its thread with the GTK loop, eval and
 * the helpers built on it belong in the script it is given.
 */
#include "desktop/page_window.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json/serialize.hpp>

#include "app/app.hpp"
#include "app/token_store.hpp"
#include "desktop/desktop_session.hpp"
#include "platform/linux/child_process.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/linux/user_store.hpp"
#include "shell/bridge_server.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/page_storage.hpp"
#include "support/platform_fakes.hpp"
#include "support/temp_dir.hpp"

namespace mervik::test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Both names are also written out inside kDriver, so a change here has to be repeated there.
constexpr std::string_view kEvalEvent = "test.eval";
constexpr std::string_view kReportMethod = "test.Report";

// Added before the page's own scripts: a bridge connection of its own that runs what the test
// sends as the body of an async function and reports the outcome.
constexpr std::string_view kDriver = R"js(<script>
(() => {
  let nextId = 1;
  const ws = new WebSocket('ws://' + location.host + '/bridge');
  ws.onmessage = async (m) => {
    const msg = JSON.parse(m.data);
    if (msg.event !== 'test.eval') return;
    const [token, body] = msg.args;
    let answer;
    try {
      const run = new Function('return (async () => {' + body + '\n})();');
      answer = {ok: true, value: String(await run())};
    } catch (e) {
      answer = {ok: false, value: String(e && e.stack ? e + '\n' + e.stack : e)};
    }
    ws.send(JSON.stringify({id: nextId++, method: 'test.Report', args: [token, JSON.stringify(answer)]}));
  };
  ws.onopen = () => ws.send(JSON.stringify({id: nextId++, method: 'test.Report', args: ['ready', '{}']}));
})();
</script>)js";

std::optional<std::string> pageWithDriver() {
  for (const auto& asset : shell::embeddedAssets()) {
    if (asset.path != "/index.html") continue;
    std::string page(reinterpret_cast<const char*>(asset.data.data()), asset.data.size());
    const auto head = page.find("<head>");
    if (head == std::string::npos) return std::nullopt;
    // 6 is the length of "<head>", which puts the driver directly behind the tag and ahead of
    // scripts that follow it.
    page.insert(head + 6, kDriver);
    return page;
  }
  return std::nullopt;
}

// False covers a failed launch, a wait that gives no status within 10 seconds and an unsuccessful
// exit alike.
bool runXdotool(const std::vector<std::string>& args) {
  auto launcher = linuxProcessLauncher();
  auto child = launcher->start(ChildCommand{"/usr/bin/xdotool", args, {{"DISPLAY", desktopSession().display}}});
  if (!child) return false;
  auto status = (*child)->wait(Context::background().withTimeout(10s));
  return status && status->success();
}

}  // namespace

std::string jsString(const std::string& text) { return serializeJson(json::value(text)); }

struct PageWindow::Impl {
  // Declared before the service, whose initialiser reads its path, and therefore also destroyed
  // after it.
  TempDir serviceFolder;
  // The service writes the client's connection file (the chat address) into its folder.
  devserver::DevServer service{[this] {
    devserver::DevServerOptions o;
    o.testApi = true;
    o.configDir = serviceFolder.path();
    return o;
  }()};
  std::shared_ptr<FakeFolders> folders = std::make_shared<FakeFolders>();
  std::map<std::string, std::string> env;
  // Null until App has bound its methods, and again before App is destroyed; meanwhile the
  // fallback answers 404.
  std::atomic<App*> routes{nullptr};
  BoundMethods methods;
  std::unique_ptr<shell::BridgeServer> server;
  std::shared_ptr<shell::GtkHost> host;
  std::unique_ptr<App> app;
  std::shared_ptr<shell::PageStorage> storage;
  std::string instance;

  // Guards answers and driverReady; cv announces changes to both.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, ScriptAnswer> answers;
  std::atomic<int> nextToken{1};
  bool driverReady = false;  // the driver's bridge connection is open
  unsigned long window = 0;
};

// On failure the members not yet built stay null, which the destructor allows for.
PageWindow::PageWindow() : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  // The display comes first: GTK opens the one the desktop session names.
  if (const auto& desktop = desktopSession(); !desktop.xvfbInstalled || !desktop.error.empty()) {
    error = desktop.xvfbInstalled ? desktop.error : "Xvfb is not installed";
    return;
  }
  if (auto started = im.service.start(); !started) {
    error = "the service did not start: " + started.error().text();
    return;
  }
  // The origin is read only after the service has started, and the client's environment is then
  // filled from it.
  serviceOrigin_ = im.service.origin();
  service_ = std::make_unique<Http>(serviceOrigin_);
  im.env["MERVIK_WEB_ORIGIN"] = serviceOrigin_;
  im.env["MERVIK_CONFIG"] = (im.serviceFolder.path() / "mervik-client.json").string();
  auto page = pageWithDriver();
  if (!page) {
    error = "the embedded page has no /index.html with a <head>";
    return;
  }

  AppEnvironment environment;
  environment.folders = im.folders;
  // App sees just the two variables set above; a lookup of another name finds nothing, whatever
  // the real environment holds. The closure keeps a pointer to the map, which lives in Impl and
  // outlasts App.
  environment.env = [vars = &im.env](const std::string& name) -> std::optional<std::string> {
    auto it = vars->find(name);
    if (it == vars->end()) return std::nullopt;
    return it->second;
  };
  auto protection = defaultDataProtectionOptions(*im.folders);
  protection.useKeyring = false;
  environment.tokens = std::make_shared<TokenStore>(linuxUserStore(*im.folders), linuxDataProtection(protection));
  environment.launcher = linuxProcessLauncher();

  im.methods.add(std::string(kReportMethod), [&im](const json::array& args) -> Result<json::value> {
    auto both = bound::unpack<std::string, std::string>(args);
    if (!both) return fail(both.error());
    ScriptAnswer answer;
    // The second argument is itself JSON text. If it cannot be parsed, the answer stays at ok
    // false with an empty value but is still filed, so the waiting eval ends without running into
    // its timeout.
    if (auto parsed = parseJson(std::get<1>(*both)); parsed && parsed->is_object()) {
      const auto& o = parsed->as_object();
      answer.ok = o.contains("ok") && o.at("ok").is_bool() && o.at("ok").as_bool();
      if (o.contains("value") && o.at("value").is_string()) answer.value = std::string(o.at("value").as_string());
    }
    std::lock_guard lock(im.mu);
    // "ready" cannot clash with an answer, because eval's tokens have the form "t1", "t2".
    if (std::get<0>(*both) == "ready") im.driverReady = true;
    else im.answers[std::get<0>(*both)] = std::move(answer);
    im.cv.notify_all();
    return json::value();
  });

  shell::BridgeServerOptions serverOptions;
  // Only the two addresses of the start page are replaced; nullopt leaves other requests to the
  // server's usual handling.
  serverOptions.assetOverride = [page = std::move(*page)](const WebRequest& head) -> std::optional<WebResponse> {
    if (head.path != "/" && head.path != "/index.html") return std::nullopt;
    WebResponse r = WebResponse::text(200, page);
    r.headers.set("Content-Type", "text/html; charset=utf-8");
    r.headers.set("Cache-Control", "no-cache");
    return r;
  };
  serverOptions.fallback = [&im](const WebRequest& request) {
    // Loaded once, so the null check and the call use the same pointer.
    App* target = im.routes.load();
    if (!target) return WebResponse::text(404, "404 page not found\n");
    return target->serveHTTP(request);
  };
  im.server = std::make_unique<shell::BridgeServer>(im.methods, std::move(serverOptions));
  im.app = std::make_unique<App>(std::move(environment));
  im.app->bind(im.methods);
  im.routes = im.app.get();

  static std::atomic<int> windows{0};
  shell::GtkHostOptions options;
  // The counter gives each window of this process its own number, 1000, then 1001 and so on.
  // windowId() later finds the window by the resulting instance name.
  options.identity = shell::windowIdentity("MervikWindow-page-", 1000 + windows++, false);
  im.instance = options.identity.instance;
  options.hardwareAcceleration = false;
  auto host = shell::GtkHost::create(*im.server, std::move(options));
  if (!host) {
    error = "the window host did not start: " + host.error().text();
    return;
  }
  im.host = std::move(*host);
  im.host->bindRuntime(im.methods);
  im.storage = shell::bindPageStorage(im.methods, *im.folders, *im.host);
  // Started after App, host and page storage have bound their methods, so the page does not
  // connect to a half-filled table.
  if (auto started = im.server->start(); !started) {
    error = started.error().text();
    return;
  }
  im.app->startup(im.host);
}

// App shuts down while its host still exists. The server stops before routes is cleared and App
// destroyed, because its fallback calls into App. The service ends last, after its client.
PageWindow::~PageWindow() {
  auto& im = *impl_;
  if (im.app) im.app->shutdown();
  im.storage.reset();
  im.host.reset();
  if (im.server) im.server->stop();
  im.routes = nullptr;
  im.app.reset();
  im.service.stop();
}

// Needs a window whose construction left error empty, as host and server are used unchecked. The
// script must not let an exception escape, since that would end the process from a std::thread.
void PageWindow::run(const std::function<void()>& script) {
  auto& im = *impl_;
  std::thread driver([&] {
    script();
    im.host->quit();
  });
  im.host->run(im.server->launchUrl());
  driver.join();
}

ScriptAnswer PageWindow::eval(const std::string& body, std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  const std::string token = "t" + std::to_string(im.nextToken++);
  // One deadline covers both waits, so time spent waiting for the driver is taken from the time
  // left for the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(im.mu);
  // Events are dropped while no page listens: the script goes once the driver is connected.
  if (!im.cv.wait_until(lock, deadline, [&] { return im.driverReady; })) {
    return ScriptAnswer{false, "the page's driver never connected"};
  }
  // The report handler takes the same mutex, so it is released while the event goes out. An answer
  // that arrives before the lock is retaken is not lost: the next wait checks the map before it
  // sleeps.
  lock.unlock();
  im.server->emit(kEvalEvent, serializeJson(json::array{json::value(token), json::value(body)}));
  lock.lock();
  if (im.cv.wait_until(lock, deadline, [&] { return im.answers.contains(token); })) {
    ScriptAnswer answer = std::move(im.answers[token]);
    im.answers.erase(token);
    return answer;
  }
  return ScriptAnswer{false, "the page gave no answer within the time limit"};
}

// The polling loop runs inside the page, so one eval covers the whole wait. An expression that
// throws, for example on an element not there yet, counts as not yet true. With a timeout of 0 the
// expression is never evaluated.
bool PageWindow::waitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const std::string body = "const deadline = Date.now() + " + std::to_string(timeout.count()) +
                           ";\n"
                           "while (Date.now() < deadline) {\n"
                           "  try { if (" + expression + ") return true; } catch (e) {}\n"
                           "  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20)));\n"
                           "}\n"
                           "return false;";
  // The extra 10 seconds let the page's own "return false" arrive first: a 20 second wait gives
  // eval 30.
  auto answer = eval(body, timeout + 10s);
  return answer.ok && answer.value == "true";
}

unsigned long PageWindow::windowId() {
  auto& im = *impl_;
  // Only a found id is remembered. After a failed search, which takes up to 20 seconds, the next
  // call looks again.
  if (im.window != 0) return im.window;
  auto found = waitForWindow(
      desktopSession().display, [&](const XWindowInfo& w) { return w.instance == im.instance; }, 20s);
  if (found) im.window = found->id;
  return im.window;
}

bool PageWindow::keys(const std::vector<std::string>& names) {
  const unsigned long id = windowId();
  if (id == 0) return false;
  // xdotool runs chained commands in order, and --sync holds the keys back until the window has
  // the focus.
  std::vector<std::string> args{"windowfocus", "--sync", std::to_string(id), "key", "--delay", "30"};
  args.insert(args.end(), names.begin(), names.end());
  return runXdotool(args);
}

bool PageWindow::type(const std::string& text) {
  const unsigned long id = windowId();
  if (id == 0) return false;
  return runXdotool({"windowfocus", "--sync", std::to_string(id), "type", "--delay", "20", text});
}

bool PageWindow::click(int x, int y) {
  const unsigned long id = windowId();
  if (id == 0) return false;
  return runXdotool({"mousemove", "--window", std::to_string(id), std::to_string(x), std::to_string(y), "click", "1"});
}

bool PageWindow::wheel(int x, int y, bool up, int steps) {
  const unsigned long id = windowId();
  if (id == 0) return false;
  // X11 reports the wheel as buttons, 4 for up and 5 for down, so each step is one click of that
  // button.
  return runXdotool({"mousemove", "--window", std::to_string(id), std::to_string(x), std::to_string(y), "click",
                     "--repeat", std::to_string(steps), "--delay", "40", up ? "4" : "5"});
}

// The page answers "x,y", or empty text when no element has that index. With left 10, width 25,
// top 40 and height 20 it sends "23,50", as 22.5 rounds up. Nothing is scrolled, so an element
// outside the view gives a point outside it.
std::optional<std::pair<int, int>> PageWindow::centreOf(const std::string& selector, int index) {
  auto answer = eval("const e = document.querySelectorAll(" + jsString(selector) + ")[" + std::to_string(index) +
                     "];\nif (!e) return '';\nconst r = e.getBoundingClientRect();\n"
                     "return Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2);");
  if (!answer.ok || answer.value.empty()) return std::nullopt;
  const auto comma = answer.value.find(',');
  if (comma == std::string::npos) return std::nullopt;
  return std::pair{std::stoi(answer.value.substr(0, comma)), std::stoi(answer.value.substr(comma + 1))};
}

PageWindow::Account PageWindow::createAccount(const std::string& email, const std::string& name) {
  Account account{email, "pw-" + email, ""};
  auto made = service().post("/control/accounts",
                             json::object{{"email", email}, {"password", account.password}, {"name", name}});
  // A refused request marks the test as failed but does not stop it; the account is still
  // returned.
  EXPECT_EQ(made.status, 200) << made.body;
  account.id = str(made.object(), "id");
  return account;
}

std::string PageWindow::describe() {
  auto answer = eval("return location.href + ' | ' + (document.body ? document.body.innerText.slice(0, 400) : '(no body)');", 5s);
  return (answer.ok ? "" : "(script failed) ") + answer.value;
}

bool PageWindow::signInByEmail(const Account& account) {
  if (!waitFor("document.querySelector('.app-root[data-started]')", 40s)) {
    ADD_FAILURE() << "the page did not start: " << describe();
    return false;
  }
  // Each missing element has its own answer, so the failed comparison below names the one that was
  // not found.
  auto opened = eval(R"js(
const panel = document.querySelector('#auth-form');
if (!panel) return 'no sign-in panel';
const button = [...panel.querySelectorAll('button, a')].find((b) => b.textContent.includes('Войти по почте'));
if (!button) return 'no e-mail button';
button.click();
return 'ok';)js");
  EXPECT_EQ(opened.value, "ok");
  if (!waitFor("document.querySelector('#email-address')")) return false;
  // Setting value from a script fires no event, so an input event is dispatched for the page's
  // listeners. The zero timeout gives the page a turn to react before the submit button is
  // clicked.
  auto filled = eval("const set = (sel, v) => { const e = document.querySelector(sel); e.focus(); e.value = v;"
                     " e.dispatchEvent(new Event('input', {bubbles: true})); };\n"
                     "set('#email-address', " + jsString(account.email) + ");\nset('#email-password', " +
                     jsString(account.password) +
                     ");\nawait new Promise((r) => setTimeout(r, 0));\n"
                     "document.querySelector('#email-submit').click();\nreturn 'ok';");
  EXPECT_EQ(filled.value, "ok");
  // Closed dialogs alone are not enough: the network label must also show the online text. A label
  // that does not exist yet compares as unequal and keeps the wait going.
  const bool online = waitFor("!document.querySelector('#email-dialog') && !document.querySelector('#auth-panel') && "
                 "document.querySelector('#network-state')?.textContent === 'В сети'",
                 40s);
  if (!online) ADD_FAILURE() << "the page did not go online: " << describe();
  return online;
}

}  // namespace mervik::test
