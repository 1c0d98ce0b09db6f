// voice_isolation: one ProcessVoiceIsolation of 20 ms at 48 kHz (960 samples), the round trip
// through the bridge (a WebSocket client plays the page against the real bridge server and the
// real bound methods) next to the engine's own work for the same block (decode, the module's
// gate, encode), with the module this build packs. Also the page's block of 3,072 samples.
// Target: bridge round trip median under 5 ms.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/voice_isolation_methods.hpp"
#include "isolation/engine.hpp"
#include "isolation/pcm.hpp"
#include "machine.hpp"
#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "shell/bridge_server.hpp"
#include "util/context.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mervik::Context;

namespace {

using Clock = std::chrono::steady_clock;

// A tone in white noise; with `pauses`, the tone only in every other half second (a voice sample).
std::vector<float> noisyTone(std::size_t n, double rate, std::uint32_t seed, bool pauses = false) {
  // A fixed seed gives the same samples in every run, so timings from different runs compare the
  // same input.
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The index of the half second decides: at 16 kHz samples 0 to 7,999 give 0 and carry the
    // tone, samples 8,000 to 15,999 give 1 and hold noise only.
    const bool voiced = !pauses || static_cast<std::size_t>(static_cast<double>(i) / (rate / 2)) % 2 == 0;
    out[i] = static_cast<float>((voiced ? 0.3 : 0.0) * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / rate) + noise(random));
  }
  return out;
}

struct Summary {
  double median, p95, max;
};

// Takes a copy because it sorts. The list must not be empty, which main ensures with at least 10
// rounds. For 2,000 values the median is index 1,000 and p95 index 1,900; for 10 values p95 is
// index 9, the same as the maximum.
Summary summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

void print(const char* what, std::size_t samples, const Summary& s) {
  std::printf("%-36s %5zu samples: median %.3f ms, p95 %.3f ms, max %.3f ms\n", what, samples, s.median, s.p95, s.max);
}

int run(int rounds) {
  std::printf("%s\n", mervik::bench::machineLine().c_str());
  std::fflush(stdout);
  // The process id keeps the folders of runs going on at the same time apart.
  const fs::path root = fs::temp_directory_path() / ("mervik-bench-isolation-" + std::to_string(::getpid()));
  fs::create_directories(root);
  // Removes the folder on the early returns too. It is declared before the engine and so destroyed
  // after it, and the error_code overload keeps a failed removal from throwing out of the
  // destructor.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};
  auto settings = mervik::isolation::defaultEngineSettings(root / "cache");
  settings.tempRoot = root;
  fs::create_directories(settings.module.folder);
  // The packed module goes where the settings expect its archive before the engine is built from
  // them.
  fs::copy_file(MERVIK_VOICE_MODULE_FILE, settings.module.folder / settings.module.archiveName);
  mervik::isolation::Engine engine(settings);

  const std::string sample = mervik::isolation::encodePCM(noisyTone(64'000, 16'000, 1, true));
  // This stream serves the direct calls. The page gets a stream of its own from the same sample
  // further down, so the two measurements don't share one.
  auto direct = engine.Start(sample);
  if (!direct) {
    std::fprintf(stderr, "Start: %s\n", direct.error().text().c_str());
    return 1;
  }

  mervik::BoundMethods methods;
  mervik::bindVoiceIsolationMethods(methods, engine, Context::background(),
                                    [] { return mervik::Result<mervik::Service>(mervik::Service{"http://127.0.0.1:9"}); });
  mervik::shell::BridgeServer bridge(methods);
  if (auto r = bridge.start(); !r) {
    std::fprintf(stderr, "bridge: %s\n", r.error().text().c_str());
    return 1;
  }
  mervik::HttpClientOptions httpOptions;
  httpOptions.proxy = mervik::ProxyMode::None;
  // Held in an optional so that the client can be destroyed once it has fetched the cookie, before
  // anything is timed.
  std::optional<mervik::HttpClient> http(std::in_place, httpOptions);
  mervik::HttpRequest launch;
  launch.url = bridge.launchUrl();
  auto launched = http->send(Context::background(), launch);
  if (!launched || !launched->headers.get("Set-Cookie")) {
    std::fprintf(stderr, "the launch exchange failed\n");
    return 1;
  }
  std::string cookie(*launched->headers.get("Set-Cookie"));
  // Keeps just the name=value pair: "k=v; Path=/" becomes "k=v". Without a semicolon find gives
  // npos and the whole text stays.
  cookie = cookie.substr(0, cookie.find(';'));
  http.reset();
  mervik::WebSocketOptions wsOptions;
  // This client is no browser, so it has to supply the cookie and the origin itself.
  wsOptions.headers = {{"Cookie", cookie}, {"Origin", bridge.origin()}};
  wsOptions.readTimeout = 30s;
  auto ws = mervik::WebSocketClient::connect(Context::background(), "ws://127.0.0.1:" + std::to_string(bridge.port()) + "/bridge", wsOptions);
  if (!ws) {
    std::fprintf(stderr, "no bridge: %s\n", ws.error().text().c_str());
    return 1;
  }
  if (!(*ws)->read()) return 1;  // the method list

  // The page's stream, started through the bridge.
  std::int64_t callId = 0;
  // Sends one request and blocks until the answer with its id comes. An empty optional means a
  // failed write, a failed read or an error answer.
  auto call = [&](const std::string& method, boost::json::array args) -> std::optional<boost::json::value> {
    boost::json::object message{{"id", ++callId}, {"method", method}, {"args", std::move(args)}};
    if (!(*ws)->writeText(boost::json::serialize(message), 10s)) return std::nullopt;
    for (;;) {
      auto answer = (*ws)->read();
      if (!answer) return std::nullopt;
      auto parsed = boost::json::parse(*answer);
      const auto& o = parsed.as_object();
      // Messages without an id, or with that of another call, are passed over.
      if (!o.contains("id") || o.at("id").to_number<std::int64_t>() != callId) continue;
      if (o.contains("error")) {
        std::fprintf(stderr, "%s: %s\n", method.c_str(), boost::json::serialize(o.at("error")).c_str());
        return std::nullopt;
      }
      // A method without a result gives a JSON null inside a filled optional, so callers can still
      // tell it from a failure.
      return o.contains("result") ? o.at("result") : boost::json::value();
    }
  };
  auto page = call("StartVoiceIsolation", {boost::json::string(sample)});
  if (!page) return 1;
  const std::int64_t pageStream = page->to_number<std::int64_t>();

  // At 48 kHz 960 samples last 20 ms and 3,072 last 64 ms.
  for (std::size_t samples : {960u, 3'072u}) {
    std::vector<std::string> blocks;
    // Sixteen different blocks are encoded ahead, which keeps making the input out of the timings.
    for (int i = 0; i < 16; ++i) blocks.push_back(mervik::isolation::encodePCM(noisyTone(samples, 48'000, 100 + i)));
    std::vector<double> own, bridged;
    for (int i = 0; i < rounds; ++i) {
      const std::string& block = blocks[static_cast<std::size_t>(i) % blocks.size()];
      auto t0 = Clock::now();
      auto cleaned = engine.Process(*direct, block, false);
      // This one stamp ends the engine's interval and starts the bridge's. The latter also holds
      // this client's JSON work in call.
      auto t1 = Clock::now();
      if (!cleaned) return 1;
      auto answer = call("ProcessVoiceIsolation", {pageStream, boost::json::string(block), false});
      auto t2 = Clock::now();
      if (!answer) return 1;
      own.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      bridged.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    print("engine (decode, gate, encode)", samples, summarise(own));
    print("bridge round trip, engine included", samples, summarise(bridged));
  }
  (void)call("StopVoiceIsolation", {pageStream});
  (*ws)->abort();
  // The bridge stops before the engine closes because its bound methods call the engine.
  bridge.stop();
  engine.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2'000;
  // Text that is no number gives 0 from atoi and so ends up as 10 rounds.
  if (argc > 1) rounds = std::max(10, std::atoi(argv[1]));
  return run(rounds);
}
