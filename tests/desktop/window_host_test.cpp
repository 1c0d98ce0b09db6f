// The window host in this process, on the private Xvfb display: a test page served by the
// bridge server drives the bridge, the runtime calls, navigation, audio and reloads, and
// reports back through a bound method.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "desktop/desktop_session.hpp"
#include "desktop/x11_windows.hpp"
#include "shell/bridge_server.hpp"
#include "shell/browser_shell.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The page reports "loaded" with the method list whenever its bridge opens, obeys the event
// "do" (an action name and its arguments) and reports every other event and call result.
constexpr std::string_view kTestPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>window test page</title></head>
<body><p>window test page</p><script>
let nextId = 1;
const pending = new Map();
const ws = new WebSocket('ws://' + location.host + '/bridge');
function call(method, ...args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, {resolve, reject});
    ws.send(JSON.stringify({id, method, args}));
  });
}
function report(name, value) { return call('test.Report', name, String(value)); }
const actions = {
  async call(method, ...args) {
    let answer;
    try { answer = {result: await call(method, ...args)}; } catch (e) { answer = {error: String(e)}; }
    report('call ' + method, JSON.stringify(answer));
  },
  play(path) {
    const audio = new Audio(path);
    audio.addEventListener('ended', () => report('audio', 'ended'));
    audio.addEventListener('error', () => report('audio', 'error ' + (audio.error ? audio.error.code : '?')));
    audio.play().catch(e => report('audio', 'refused ' + e));
  },
  navigate(url) {
    location.href = url;
    setTimeout(() => report('location', location.href), 700);
  },
  // A link over the whole page, for the test to click: only what the user clicks may leave.
  link(url, target) {
    const a = document.createElement('a');
    a.href = url;
    a.target = target;
    a.style.cssText = 'position:fixed;inset:0;display:block';
    a.addEventListener('click', () => {
      setTimeout(() => { a.remove(); report('location', location.href); }, 700);
    });
    document.body.appendChild(a);
    report('armed', url);
  },
  reload() { location.reload(); },
};
ws.onmessage = (m) => {
  const msg = JSON.parse(m.data);
  if (msg.event === 'methods') { report('loaded', msg.args[0].join(',')); return; }
  if (msg.event === 'do') { actions[msg.args[0]](...msg.args.slice(1)); return; }
  if (msg.event) { report('event ' + msg.event, JSON.stringify(msg.args)); return; }
  const p = pending.get(msg.id);
  pending.delete(msg.id);
  if ('error' in msg) p.reject(msg.error); else p.resolve(msg.result);
};
</script></body></html>
)html";

// 0.4 s of a 440 Hz tone, 16-bit mono at 48 kHz.
std::string toneWav() {
  // Builds the file in memory in the order a WAV needs: RIFF header, format chunk, then the
  // samples. At 48,000 samples a second, 0.4 s is 19,200 samples, or 38,400 bytes of sound.
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint32_t kSamples = kRate * 4 / 10;
  std::string out;
  // RIFF numbers are little-endian, so the low byte goes out first whatever the byte order of the
  // machine running the test.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  // The RIFF size leaves out its own first eight bytes: 36 bytes of remaining headers plus the
  // samples, 38,436 here.
  u32(36 + kSamples * 2);
  out += "WAVEfmt ";
  // The format chunk holds 16 bytes: plain PCM (1), one channel, the sample rate, 96,000 bytes a
  // second, 2 bytes a frame and 16 bits a sample. These must agree with what the loop below
  // writes.
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(kSamples * 2);
  // Counts thousandths of a level and wraps at 32,000,000, one full cycle. A sample adds
  // 14,080,000 / 48 = 293,333, so a cycle takes about 109 samples, which is 440 Hz at this rate.
  std::uint32_t phase = 0;
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    // A triangle wave is close enough to a tone and needs no floating point.
    phase = (phase + 440 * 4 * 8000 / (kRate / 1000)) % 32000000;
    const int level = static_cast<int>(phase / 1000);
    // The first half of the cycle climbs from -8000 to 7999 and the second falls from 8000 to
    // -7999, so the two halves meet without a jump.
    const int value = level < 16000 ? level - 8000 : 24000 - level;
    // Going through int16_t keeps the two's complement bits of negative levels: -8000 becomes
    // 0xE0C0 and is stored as C0 E0.
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
  }
  return out;
}

// What one test.Report call carried. The page turns the value into text first, so numbers and
// objects arrive as strings.
struct Report {
  std::string name;
  std::string value;
};

// A growing log shared by the thread that handles the page's calls and the thread that runs the
// script. Nothing is removed from it, so a report that came before the script asked for it is
// still found.
class Reports {
 public:
  void add(Report r) {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(r));
    // Waiters may be looking for different names or counts, so all are woken and each checks its
    // own condition again.
    cv_.notify_all();
  }
  // The value of the `nth` (1-based) report named `name`, waiting up to `timeout` for it.
  std::optional<std::string> wait(const std::string& name, int nth, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    // The condition recounts from the start on each wake-up, and is checked once before sleeping,
    // so a report already present returns at once. After loaded, audio, loaded, a wait for the
    // second "loaded" gives the third entry. On a timeout `found` stays empty.
    cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const auto& r : all_) {
        if (r.name == name && ++seen == nth) {
          // Copied while the lock is held, since a later add() may move the vector's elements.
          found = r.value;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int count(const std::string& name) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : all_) n += r.name == name;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> all_;
};

// One window with the test page, its server and what the page and the host report.
class WindowRun {
 public:
  // `atDomReady` runs inside the host's DOM-ready step, before a hidden window is shown.
  explicit WindowRun(bool hidden = false, std::function<void()> atDomReady = {}) {
    methods_.add("test.Report", [this](const json::array& args) -> Result<json::value> {
      auto both = bound::unpack<std::string, std::string>(args);
      if (!both) return fail(both.error());
      reports.add(Report{std::get<0>(*both), std::get<1>(*both)});
      return json::value();
    });
    methods_.add("test.Echo", [](const json::array& args) -> Result<json::value> { return json::value(args); });
    shell::BridgeServerOptions serverOptions;
    serverOptions.assetOverride = [](const WebRequest& head) -> std::optional<WebResponse> {
      if (head.path != "/" && head.path != "/index.html") return std::nullopt;
      WebResponse page = WebResponse::text(200, kTestPage);
      page.headers.set("Content-Type", "text/html; charset=utf-8");
      return page;
    };
    serverOptions.fallback = [](const WebRequest& request) {
      if (request.path != "/attachment-preview/tone") return WebResponse::text(404, "404 page not found\n");
      WebResponse r;
      r.headers.set("Content-Type", "audio/wav");
      r.body = toneWav();
      return r;
    };
    server_ = std::make_unique<shell::BridgeServer>(methods_, std::move(serverOptions));

    shell::GtkHostOptions options;
    options.identity = shell::windowIdentity("MervikWindow-test-", 1, true);
    options.hardwareAcceleration = false;
    options.startHidden = hidden;
    options.onDomReady = [this, atDomReady] {
      ++domReady;
      if (atDomReady) atDomReady();
    };
    options.openExternal = [this](const std::string& url) {
      std::lock_guard lock(externalMu_);
      external_.push_back(url);
      // Addresses with "no-browser" in them play a system that finds no browser for them.
      return url.find("no-browser") == std::string::npos;
    };
    auto host = shell::GtkHost::create(*server_, std::move(options));
    if (!host) {
      error = "the window host did not start: " + host.error().text();
      return;
    }
    host_ = std::move(*host);
    host_->bindRuntime(methods_);
    if (auto started = server_->start(); !started) error = started.error().text();
  }

  // The host was created on top of the server, so this object's hold on it is dropped before the
  // server stops.
  ~WindowRun() {
    host_.reset();
    server_->stop();
  }

  // Runs the window on this thread while `script` drives it from another; the window closes
  // when the script ends. Every wait of a script is bounded, so this is too.
  void run(const std::function<void()>& script) {
    // A failed ASSERT inside a script returns from that lambda alone, so quit() is still reached
    // and the loop on this thread can end. Tests therefore check again after run() whatever the
    // script was meant to fill in.
    std::thread driver([&] {
      script();
      host_->quit();
    });
    host_->run(server_->launchUrl());
    // The driver refers to `script` and to this object, so it must be finished before run()
    // returns.
    driver.join();
  }

  // Sends the event "do" to the page.
  void tell(const json::array& args) { host_->emit("do", serializeJson(args)); }

  // Hands out a copy, so a caller can compare sizes and read entries while the host goes on adding
  // to the list.
  std::vector<std::string> external() {
    std::lock_guard lock(externalMu_);
    return external_;
  }

  shell::GtkHost& host() { return *host_; }
  std::string origin() const { return server_->origin(); }

  std::string error;
  Reports reports;
  std::atomic<int> domReady{0};

 private:
  // Declared ahead of the server built from it, and so destroyed after it.
  BoundMethods methods_;
  std::unique_ptr<shell::BridgeServer> server_;
  std::shared_ptr<shell::GtkHost> host_;
  std::mutex externalMu_;
  std::vector<std::string> external_;
};

constexpr auto kLoad = 20s;  // the first load starts WebKit's helper processes
// Bounds one step on a page that is already loaded. It must stay well above the 700 ms the page
// waits before it reports its location.
constexpr auto kStep = 8s;

bool isTestWindow(const test::XWindowInfo& w) { return w.instance == "MervikWindow-test-1"; }

TEST(WindowHost, ShowsThePageWhoseBridgeCarriesCallsEventsAndRuntimeCalls) {
  MERVIK_REQUIRE_DESKTOP();
  WindowRun window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  // Lives outside the script because its checks run after the window has closed. The snapshot
  // keeps the values read while the window was up.
  std::optional<test::XWindowInfo> shown;
  window.run([&] {
    auto loaded = window.reports.wait("loaded", 1, kLoad);
    ASSERT_TRUE(loaded) << "the page did not load in the window";
    for (const char* name : {"test.Echo", "runtime.Quit", "runtime.WindowStartMove", "runtime.WindowStartResize"}) {
      EXPECT_NE(loaded->find(name), std::string::npos) << name << " missing from " << *loaded;
    }
    shown = test::waitForWindow(test::desktopSession().display, isTestWindow, kStep);

    // A bound call with its arguments, then an event with values, both ways.
    window.tell(json::array{"call", "test.Echo", "привет", 42, json::array{true}});
    auto echo = window.reports.wait("call test.Echo", 1, kStep);
    ASSERT_TRUE(echo);
    // Compared as text: the page's JSON.stringify adds no spaces and leaves Cyrillic letters
    // unescaped, so the expected string has to be written the same way.
    EXPECT_EQ(*echo, R"({"result":["привет",42,[true]]})");
    // The host's emit takes the arguments as JSON text that is already an array. The page has no
    // handler for this event name, so it reports the event back as "event mervik".
    window.host().emit("mervik", R"(["attempt-1",{"type":"state","n":1}])");
    auto event = window.reports.wait("event mervik", 1, kStep);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, R"(["attempt-1",{"type":"state","n":1}])");

    // Runtime calls answered on the window's thread.
    struct Case {
      json::array call;
      std::string answer;
    };
    // An empty answer means that an error is expected but its wording is not fixed, as for the
    // call with one argument too many.
    const Case cases[] = {
        {{"call", "runtime.ClipboardSetText", "скопировано"}, R"({"result":true})"},
        // Without a window manager nothing maximises the window.
        {{"call", "runtime.WindowIsMaximised"}, R"({"result":false})"},
        {{"call", "runtime.WindowStartResize", "middle"}, R"({"error":"unknown window edge \"middle\""})"},
        {{"call", "runtime.WindowMinimise", "extra"}, ""},
    };
    for (const auto& c : cases) {
      window.tell(c.call);
      // The page names its report after the method. No method occurs twice in this table, nor was
      // one of them called earlier, so waiting for the first report of that name is enough.
      const std::string name = "call " + std::string(c.call[1].as_string());
      auto answer = window.reports.wait(name, 1, kStep);
      ASSERT_TRUE(answer) << name;
      if (c.answer.empty()) EXPECT_TRUE(answer->starts_with(R"({"error":)")) << name << ": " << *answer;
      else EXPECT_EQ(*answer, c.answer) << name;
    }
  });
  // Not asserted in the script, so the calls are still exercised when the window does not show up;
  // the fields below can be read only if it did.
  ASSERT_TRUE(shown) << "no window of the host on the display";
  EXPECT_EQ(shown->title, "Mervik");
  EXPECT_EQ(shown->className, "Mervik");
  EXPECT_EQ(shown->width, 1200);
  EXPECT_EQ(shown->height, 790);
  EXPECT_EQ(shown->minWidth, 780);
  EXPECT_EQ(shown->minHeight, 540);
  EXPECT_EQ(window.domReady.load(), 1);
}

TEST(WindowHost, AReloadDoesNotRunTheDomReadyStepAgain) {
  MERVIK_REQUIRE_DESKTOP();
  WindowRun window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  window.run([&] {
    ASSERT_TRUE(window.reports.wait("loaded", 1, kLoad)) << "the page did not load in the window";
    EXPECT_EQ(window.domReady.load(), 1);
    // A reload by the host and one by the page itself: each opens a new bridge.
    window.host().reload();
    // Reports from before the reload are kept, so the count goes on: the first load is 1, the
    // host's reload 2 and the page's own reload 3.
    ASSERT_TRUE(window.reports.wait("loaded", 2, kStep)) << "the page did not come back after a reload";
    window.tell(json::array{"reload"});
    ASSERT_TRUE(window.reports.wait("loaded", 3, kStep)) << "the page did not come back after its own reload";
  });
  // Checked after the window has closed, so a repeated step that came later than the last "loaded"
  // would be counted too.
  EXPECT_EQ(window.domReady.load(), 1);
}

TEST(WindowHost, AudioFromTheAssetHandlerPlaysToTheEnd) {
  MERVIK_REQUIRE_DESKTOP();
  WindowRun window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  window.run([&] {
    ASSERT_TRUE(window.reports.wait("loaded", 1, kLoad)) << "the page did not load in the window";
    window.tell(json::array{"play", "/attachment-preview/tone"});
    // The page uses the name "audio" for the end, for a media error and for a refused play()
    // alike, so a failure shows its reason here instead of running into the timeout.
    auto audio = window.reports.wait("audio", 1, 15s);
    ASSERT_TRUE(audio) << "the audio element reported nothing";
    EXPECT_EQ(*audio, "ended");
  });
}

TEST(WindowHost, OpenUrlSaysWhetherTheSystemOpenedTheAddress) {
  MERVIK_REQUIRE_DESKTOP();
  WindowRun window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  window.run([&] {
    ASSERT_TRUE(window.reports.wait("loaded", 1, kLoad)) << "the page did not load in the window";
    EXPECT_TRUE(window.host().openURL("https://example.com/fine").has_value());
    auto refused = window.host().openURL("https://example.com/no-browser");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), kOpenURLFailed);
    auto notALink = window.host().openURL("file:///etc/passwd");
    EXPECT_FALSE(notALink.has_value());
    EXPECT_EQ(window.external(), (std::vector<std::string>{"https://example.com/fine", "https://example.com/no-browser"}));
  });
}

TEST(WindowHost, OtherOriginsAndNewWindowsGoToTheSystemBrowser) {
  MERVIK_REQUIRE_DESKTOP();
  WindowRun window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  struct Case {
    const char* action;  // "link": clicked by the user; "navigate": a script's own doing
    std::string url;
    const char* target;
    bool handedOn;  // to the system browser
  };
  const std::string origin = window.origin();
  const Case cases[] = {
      {"link", "https://example.com/page", "_self", true},
      {"link", "http://127.0.0.1:2/other-port", "_self", true},
      {"link", "https://example.com/new-window", "_blank", true},
      // The app's own pages stay out of the browser, and a second window is not opened.
      {"link", origin + "/", "_blank", false},
      // Not a web link: neither shown nor handed on.
      {"link", "ftp://example.com/file", "_self", false},
      // Nobody clicked: dropped.
      {"navigate", "https://example.com/scripted", "", false},
  };
  window.run([&] {
    ASSERT_TRUE(window.reports.wait("loaded", 1, kLoad)) << "the page did not load in the window";
    auto shown = test::waitForWindow(test::desktopSession().display, isTestWindow, kStep);
    ASSERT_TRUE(shown);
    // Two counters are needed because both actions report a location but only a link reports
    // "armed". After the six cases `nth` is 6 and `armed` is 5.
    int nth = 0;
    int armed = 0;
    for (const auto& c : cases) {
      const auto before = window.external().size();
      window.tell(json::array{c.action, c.url, c.target});
      // Compares the text; two const char pointers would compare addresses.
      if (std::string_view(c.action) == "link") {
        // "armed" is sent once the link is in the document, so the click cannot come too early.
        // The link covers the whole page, so the point (600, 400) in the 1200 by 790 window hits
        // it.
        ASSERT_TRUE(window.reports.wait("armed", ++armed, kStep)) << c.url;
        ASSERT_TRUE(test::clickWindow(test::desktopSession().display, shown->id, 600, 400)) << "xdotool failed";
      }
      // The page reports its address 700 ms after the click or the scripted navigation, which
      // gives a wrong navigation time to show. If the page is gone by then its timer is too, and
      // the wait ends empty.
      auto location = window.reports.wait("location", ++nth, kStep);
      ASSERT_TRUE(location) << c.url;
      // The slash closes the port number: without it an origin ending in :4000 would also match an
      // address on port 40001.
      EXPECT_TRUE(location->starts_with(origin + "/")) << c.url << " left the page for " << *location;
      const auto after = window.external();
      if (c.handedOn) {
        // Must stop the script on a mismatch, because back() on an empty list is undefined.
        ASSERT_EQ(after.size(), before + 1) << c.url;
        EXPECT_EQ(after.back(), c.url);
      } else {
        EXPECT_EQ(after.size(), before) << c.url;
      }
    }
    // A page that had been replaced by itself would still pass the address checks above, but its
    // new bridge would have sent a second "loaded".
    EXPECT_EQ(window.reports.count("loaded"), 1) << "the page was replaced";
    auto windows = test::topLevelWindows(test::desktopSession().display);
    ASSERT_TRUE(windows.has_value());
    int ours = 0;
    // Unmapped windows are in the list as well, so they are left out before the titles are
    // counted.
    for (const auto& w : *windows) ours += w.viewable && w.title == "Mervik";
    EXPECT_EQ(ours, 1) << "a second window was opened";
  });
}

bool isBackground(const test::Rgb& p) { return p.r == 18 && p.g == 20 && p.b == 24; }

// Three points far from the page's content show the view's own colour.
int darkPoints(const test::Screenshot& image) {
  if (image.width < 40 || image.height < 40) return 0;
  int dark = 0;
  for (auto [x, y] : {std::pair{image.width - 2, image.height - 2}, std::pair{image.width / 2, image.height - 40},
                      std::pair{image.width - 40, image.height / 2}}) {
    dark += isBackground(image.at(x, y));
  }
  return dark;
}

// The page's text is drawn somewhere near the top left.
bool hasText(const test::Screenshot& image) {
  for (int y = 0; y < 60 && y < image.height; ++y) {
    for (int x = 0; x < 300 && x < image.width; ++x) {
      if (!isBackground(image.at(x, y))) return true;
    }
  }
  return false;
}

TEST(WindowHost, PaintsTheDarkBackgroundAndKeepsAScreenshot) {
  MERVIK_REQUIRE_DESKTOP();
  WindowRun window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  std::optional<Result<test::Screenshot>> shot;
  const auto png = test::artifactFolder() / "window.png";
  window.run([&] {
    ASSERT_TRUE(window.reports.wait("loaded", 1, kLoad)) << "the page did not load in the window";
    auto shown = test::waitForWindow(test::desktopSession().display, isTestWindow, kStep);
    ASSERT_TRUE(shown);
    // The first paint may come a while after the load: look again until it is there (the last
    // look is what the checks below judge).
    const auto until = std::chrono::steady_clock::now() + kStep;
    for (;;) {
      shot = test::captureWindow(test::desktopSession().display, shown->id, png);
      const bool painted = shot->has_value() && (*shot)->width == 1200 && (*shot)->height == 790 &&
                           darkPoints(**shot) == 3 && hasText(**shot);
      if (painted || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(shot && shot->has_value()) << (shot ? shot->error().text() : "no screenshot");
  const auto& image = **shot;
  EXPECT_EQ(image.width, 1200);
  EXPECT_EQ(image.height, 790);
  // The page has no background of its own: what shows is the view's.
  EXPECT_EQ(darkPoints(image), 3) << "the window is not painted rgb(18,20,24); see " << png;
  // The view shows the page.
  EXPECT_TRUE(hasText(image)) << "the page's text is not in the screenshot " << png;
}

TEST(WindowHost, AHiddenStartWithoutATrayShowsTheWindowAtDomReady) {
  MERVIK_REQUIRE_DESKTOP();
  // The log lines may come from other threads than the test's, so the sink and the final count
  // share this lock. Both objects are declared before the window, and outlive it.
  std::mutex logMu;
  std::vector<std::string> logged;
  setLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });
  // Puts the default sink back on every way out, a failed ASSERT included. It is declared after
  // the list and before the window, so the window goes first, then the sink, then the list the
  // sink writes to.
  struct RestoreLog {
    ~RestoreLog() { setLogSinkForTesting(nullptr); }
  } restore;
  std::optional<test::XWindowInfo> before;
  WindowRun window(/*hidden=*/true, [&] {
    // A zero timeout still looks once, and finds viewable windows only, so `before` stays empty
    // when the window is not yet mapped. This runs inside the host's step, which waits for it.
    before = test::waitForWindow(test::desktopSession().display, isTestWindow, 0ms);
  });
  ASSERT_TRUE(window.error.empty()) << window.error;
  std::optional<test::XWindowInfo> shown;
  window.run([&] {
    ASSERT_TRUE(window.reports.wait("loaded", 1, kLoad)) << "the page did not load in the hidden window";
    shown = test::waitForWindow(test::desktopSession().display, isTestWindow, kStep);
  });
  EXPECT_EQ(window.domReady.load(), 1);
  EXPECT_FALSE(before) << "the hidden window was shown before the page was ready";
  EXPECT_TRUE(shown) << "the window stayed hidden without a tray";
  // The sink is still installed here, so the list is read under its lock.
  std::lock_guard lock(logMu);
  int fallback = 0;
  for (const auto& line : logged) fallback += line.find("Could not start Mervik in the notification area") != std::string::npos;
  EXPECT_EQ(fallback, 1);
}

TEST(WindowHost, FileDialogsOpenOnTheWindowThreadAndEndWithTheWindow) {
  MERVIK_REQUIRE_DESKTOP();
  struct Case {
    bool save;
    const char* title;
  };
  const Case cases[] = {{false, "Отправить как файл"}, {true, "Сохранить вложение"}};
  for (const auto& c : cases) {
    // Built anew for each dialog, since the previous case ended its window.
    WindowRun window;
    ASSERT_TRUE(window.error.empty()) << window.error;
    std::optional<Result<std::string>> answer;
    std::optional<test::XWindowInfo> dialog;
    window.run([&] {
      ASSERT_TRUE(window.reports.wait("loaded", 1, kLoad)) << "the page did not load in the window";
      // As App calls them: from a worker, waiting for the user.
      std::thread caller([&] {
        answer = c.save ? window.host().saveFileDialog(c.title, "отчёт.pdf") : window.host().openFileDialog(c.title);
      });
      // The result is not asserted here: returning from the script now would destroy `caller`
      // while it is still joinable, which ends the process. The check waits until after run().
      dialog = test::waitForWindow(
          test::desktopSession().display, [&](const test::XWindowInfo& w) { return w.title == c.title; }, kStep);
      // Closing the window must not leave the caller waiting for an answer that never comes.
      window.host().quit();
      // The caller writes `answer`, so it has to finish before the checks after run() read it.
      caller.join();
    });
    EXPECT_TRUE(dialog) << "no dialog titled " << c.title;
    ASSERT_TRUE(answer) << c.title;
    ASSERT_FALSE(answer->has_value()) << c.title << " answered " << **answer;
    EXPECT_TRUE(is(answer->error(), errCanceled)) << answer->error().text();
  }
}

}  // namespace
}  // namespace mervik
