// Transcription in the desktop window: WebKit runs the page's own transcription worker (a module
// worker with ONNX Runtime's WebAssembly and the Ogg Opus decoder) on a voice message, loading
// the decoder, joint network and token list from the embedded page and the encoder through the
// backend's asset route, as the application wires it. The message is silent, so the worker must
// load all three networks, decode the whole file and answer an empty text.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/transcription_module/transcription_module.hpp"
#include "app/transcription_module/transcription_settings.hpp"
#include "devserver/demo/media_samples.hpp"
#include "desktop/desktop_session.hpp"
#include "shell/bridge_server.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/gtk/window_identity.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

// The page posts the worker's replies back through test.Report; "do" starts a transcription.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>transcription test page</title></head>
<body><script>
let nextId = 1;
const ws = new WebSocket('ws://' + location.host + '/bridge');
function report(name, value) {
  ws.send(JSON.stringify({id: nextId++, method: 'test.Report', args: [name, String(value)]}));
}
ws.onopen = () => report('loaded', location.href);
ws.onmessage = async (m) => {
  const msg = JSON.parse(m.data);
  if (msg.event !== 'do') return;
  const [workerPath] = msg.args;
  try {
    const audio = await (await fetch('/voice.ogg')).arrayBuffer();
    const worker = new Worker(workerPath, {type: 'module'});
    worker.onerror = (e) => report('worker', 'crashed ' + (e.message || ''));
    worker.onmessage = (e) => report('worker', e.data.type + ' ' + (e.data.text ?? e.data.error ?? ''));
    worker.postMessage({type: 'transcribe', id: 1, audio}, [audio]);
  } catch (e) {
    report('worker', 'failed to start ' + e);
  }
};
</script></body></html>
)html";

// Carries the page's reports from the bridge to the test's driver thread. Reports are only ever
// added, so one that arrives before anybody waits for it is still found.
class Reports {
 public:
  void add(std::string name, std::string value) {
    std::lock_guard lock(mu_);
    all_.emplace_back(std::move(name), std::move(value));
    cv_.notify_all();
  }
  // The first value of `name` not starting with "progress", waiting up to `timeout`.
  std::optional<std::string> final(const std::string& name, std::chrono::milliseconds timeout, std::vector<std::string>& seen) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    // The condition is checked before the first sleep and after each wakeup, scanning from the
    // oldest report, so an outcome already there returns at once.
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& [n, v] : all_) {
        if (n == name && !v.starts_with("progress")) {
          found = v;
          return true;
        }
      }
      return false;
    });
    // Still under the lock, and done after a timeout too: `seen` gets every report of this name in
    // order, so a failure message can show how far the worker came.
    for (const auto& [n, v] : all_) {
      if (n == name) seen.push_back(v);
    }
    return found;
  }
  bool wait(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& [n, v] : all_) {
        if (n == name) return true;
      }
      return false;
    });
  }

 private:
  // Guards `all_`, which is written by the bridge's handler and read by the waiting thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> all_;
};

// The file name has a varying part between "worker-" and ".js", so it is found by its two ends.
// Empty when the build embeds no such asset, and the test is then skipped.
std::string workerPath() {
  for (const auto& asset : shell::embeddedAssets()) {
    if (asset.path.starts_with("/assets/transcription.worker-") && asset.path.ends_with(".js")) return std::string(asset.path);
  }
  return {};
}

TEST(TranscriptionWindow, ThePagesWorkerTranscribesAVoiceMessageInWebKit) {
  MERVIK_REQUIRE_DESKTOP();
  const std::string worker = workerPath();
  if (worker.empty()) GTEST_SKIP() << "this build embeds the minimal page, without the transcription worker";
#ifndef MERVIK_DEV_SPEECH_ENCODER
  GTEST_SKIP() << "this build expects a published encoder, not the stand-in";
#else
  test::TempDir cache;
  // The encoder is put where the module looks for it below the cache folder, before the module is
  // created, so it does not have to be fetched.
  const fs::path modules = cache.path() / "Mervik" / "modules";
  fs::create_directories(modules);
  fs::copy_file(MERVIK_DEV_SPEECH_ENCODER, modules / std::string(kTranscriptionModuleName));
  TranscriptionModule model(defaultTranscriptionSettings([&]() -> Result<fs::path> { return cache.path(); }, ""));
  // Checked before the window opens: a misplaced encoder fails here and not as a long wait for the
  // worker.
  ASSERT_TRUE(model.TranscriptionModuleReady());
  const std::string voice = devserver::sampleVoice(3);

  // Declared before the server, as are the methods, the model and the voice: its handlers hold
  // them by reference, so they must outlive it.
  Reports reports;
  BoundMethods methods;
  // The page sends a name and a value, both strings; arguments of another shape are answered with
  // the unpacking error and add no report.
  methods.add("test.Report", [&](const json::array& args) -> Result<json::value> {
    auto both = bound::unpack<std::string, std::string>(args);
    if (!both) return fail(both.error());
    reports.add(std::get<0>(*both), std::get<1>(*both));
    return json::value();
  });
  shell::BridgeServerOptions serverOptions;
  // Replaces only the start page. For other paths nullopt leaves the request to the server's usual
  // handling, so the worker script still comes from the embedded assets.
  serverOptions.assetOverride = [](const WebRequest& head) -> std::optional<WebResponse> {
    if (head.path != "/" && head.path != "/index.html") return std::nullopt;
    WebResponse page = WebResponse::text(200, kPage);
    page.headers.set("Content-Type", "text/html; charset=utf-8");
    return page;
  };
  // The model is asked first, so its route delivers the encoder as in the application; then comes
  // the voice message the page fetches, and anything else is a 404.
  serverOptions.fallback = [&](const WebRequest& request) {
    if (auto asset = model.serveTranscriptionAsset(request)) return std::move(*asset);
    if (request.path == "/voice.ogg") return WebResponse::text(200, voice, "audio/ogg");
    return WebResponse::text(404, "404 page not found\n");
  };
  shell::BridgeServer server(methods, std::move(serverOptions));
  shell::GtkHostOptions options;
  options.identity = shell::windowIdentity("MervikWindow-transcription-", 1, true);
  options.hardwareAcceleration = false;
  auto host = shell::GtkHost::create(server, std::move(options));
  ASSERT_TRUE(host) << host.error().text();
  ASSERT_TRUE(server.start());

  std::vector<std::string> seen;
  std::optional<std::string> outcome;
  // This and the two variables above are written by the driver thread and read only after the
  // join, so they need no lock.
  bool loaded = false;
  // The main thread is busy with the window's loop, so a second one drives the page. It quits the
  // host on every path, or run would not return. No ASSERT may stand between here and the join:
  // leaving with a joinable thread ends the program.
  std::thread driver([&] {
    // The page reports "loaded" once its socket is open; a "do" sent earlier would find nobody
    // listening.
    loaded = reports.wait("loaded", 20s);
    if (loaded) {
      (*host)->emit("do", serializeJson(json::array{worker}));
      // A sanitizer build on a loaded machine compiles the WebAssembly slowly.
      outcome = reports.final("worker", 90s, seen);
    }
    (*host)->quit();
  });
  (*host)->run(server.launchUrl());
  driver.join();
  // The host was created on the server, so it goes first.
  host->reset();
  server.stop();

  std::string all;
  for (const auto& v : seen) all += "\n  " + v;
  ASSERT_TRUE(loaded) << "the page did not load in the window";
  ASSERT_TRUE(outcome) << "the worker did not finish" << all;
  // The page joins type and text with a space, so an empty text leaves "done " with the space at
  // its end. A crash would read "crashed ..." instead.
  EXPECT_EQ(*outcome, "done ") << all;
  // Passes only if there are reports and the first of them is progress.
  EXPECT_FALSE(seen.empty() || !seen.front().starts_with("progress")) << "no progress after the model loaded" << all;
#endif
}

}  // namespace
}  // namespace mervik
