// Attachments in the desktop window: WebKit's media stack loads a cached video through the local
// attachment route, asking byte ranges, reaches "canplay", seeks and plays to the end; a picture
// comes through the same route. The route is the client's own (serveMediaRoute over an attachment
// cache), reached through the bridge server's fallback as the application wires it; only the
// session lookup stands in for the signed-in Client. Every request is logged on the server side,
// so the ranges the web view asked for and the answers it got are checked there.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "core/client/files/file_session.hpp"
#include "core/client/media/media_cache.hpp"
#include "core/client/media/media_routes.hpp"
#include "devserver/demo/media_samples.hpp"
#include "desktop/desktop_session.hpp"
#include "desktop/x11_windows.hpp"
#include "shell/bridge_server.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kSession = "window-session-1";
constexpr const char* kVideoId = "5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr const char* kPictureId = "0f0f0f0f0f0f0f0f0f0f0f0f";
constexpr const char* kVoiceId = "3c3c3c3c3c3c3c3c3c3c3c3c";
constexpr int kVoiceSeconds = 3;
// Seconds of video (about 25 MB of uncompressed frames, far more than the sockets buffer); the
// seek goes near its end, far past what the metadata needs.
constexpr int kSeconds = 10;
constexpr int kFps = 25;
constexpr double kSeekTo = 8.6;

// The page reports through test.Report; the event "do" runs an action: "video" loads a video
// (metadata only), seeks once it can play, then plays to the end; "image" loads a picture.
constexpr std::string_view kMediaPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>media test page</title></head>
<body style="background:#123"><script>
let nextId = 1;
const ws = new WebSocket('ws://' + location.host + '/bridge');
function report(name, value) {
  ws.send(JSON.stringify({id: nextId++, method: 'test.Report', args: [name, String(value)]}));
}
const actions = {
  video(path, seekTo) {
    const v = document.createElement('video');
    v.muted = true;
    v.preload = 'metadata';
    v.width = 256;
    let seeking = false;
    v.addEventListener('canplay', () => {
      if (seeking) return;
      seeking = true;
      report('video', 'canplay ' + v.duration.toFixed(2));
      v.currentTime = seekTo;
    });
    v.addEventListener('seeked', () => {
      report('video', 'seeked ' + v.currentTime.toFixed(2));
      v.play().catch(e => report('video', 'refused ' + e));
    });
    v.addEventListener('ended', () => report('video', 'ended ' + v.currentTime.toFixed(2)));
    v.addEventListener('error', () => report('video', 'error ' + (v.error ? v.error.code + ' ' + v.error.message : '?')));
    v.src = path;
    document.body.appendChild(v);
  },
  // A voice message as the page's player takes it: an audio element plays it (reporting its
  // duration and its progress), and the bytes decode for the player's wave.
  audio(path) {
    const a = document.createElement('audio');
    a.preload = 'metadata';
    let moving = false;
    a.addEventListener('loadedmetadata', () => report('audio', 'metadata ' + (Number.isFinite(a.duration) ? a.duration.toFixed(1) : String(a.duration))));
    a.addEventListener('timeupdate', () => {
      if (!moving && a.currentTime > 0.5) {
        moving = true;
        report('audio', 'playing');
      }
    });
    a.addEventListener('ended', () => report('audio', 'ended ' + a.currentTime.toFixed(1)));
    a.addEventListener('error', () => report('audio', 'error ' + (a.error ? a.error.code + ' ' + a.error.message : '?')));
    a.src = path;
    document.body.appendChild(a);
    a.play().catch(e => report('audio', 'refused ' + e));
    fetch(path, {cache: 'no-store'})
      .then(r => r.arrayBuffer())
      .then(data => new OfflineAudioContext(1, 1, 48000).decodeAudioData(data))
      .then(buffer => report('decoded', buffer.duration.toFixed(1)))
      .catch(e => report('decoded', 'error ' + e));
  },
  image(path) {
    const img = new Image();
    img.onload = () => report('image', img.naturalWidth + 'x' + img.naturalHeight);
    img.onerror = () => report('image', 'error');
    img.src = path;
    document.body.appendChild(img);
  },
};
ws.onopen = () => report('loaded', location.href);
ws.onmessage = (m) => {
  const msg = JSON.parse(m.data);
  if (msg.event === 'do') actions[msg.args[0]](...msg.args.slice(1));
};
</script></body></html>
)html";

// What the page reported, in order, and a bounded wait for a report matching a test.
class Reports {
 public:
  void add(std::string name, std::string value) {
    std::lock_guard lock(mu_);
    all_.emplace_back(std::move(name), std::move(value));
    cv_.notify_all();
  }
  // The first value of `name` that `done` accepts, waiting up to `timeout`; every value seen for
  // `name` goes to `seen` (for the failure message).
  std::optional<std::string> wait(const std::string& name, const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds timeout, std::vector<std::string>* seen = nullptr) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& [n, v] : all_) {
        if (n == name && done(v)) {
          found = v;
          return true;
        }
      }
      return false;
    });
    if (seen) {
      for (const auto& [n, v] : all_) {
        if (n == name) seen->push_back(v);
      }
    }
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> all_;
};

// One request to the attachment route as the server saw and answered it.
struct Served {
  std::string method;
  std::string path;
  std::string range;
  int status = 0;
  std::string contentRange;
  std::string contentType;
};

class ServedLog {
 public:
  void add(Served s) {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(s));
  }
  std::vector<Served> all() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<Served> all_;
};

std::string describe(const std::vector<Served>& served) {
  std::string out;
  for (const auto& s : served) {
    out += "\n  " + s.method + " " + s.path + " [" + s.range + "] -> " + std::to_string(s.status) + " " + s.contentRange +
           " " + s.contentType;
  }
  return out.empty() ? "\n  (none)" : out;
}

// The first byte of a "bytes=a-b" or "bytes=a-" range; nullopt for a suffix or anything else.
std::optional<std::uint64_t> rangeStart(const std::string& range) {
  if (!range.starts_with("bytes=") || range.size() < 7 || range[6] < '0' || range[6] > '9') return std::nullopt;
  return std::stoull(range.substr(6));
}

using test::plainProtect;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class MediaWindow {
 public:
  MediaWindow() {
    files_ = FileSession::local(Context::background(), dir_.path() / "attachments", nullptr, plainProtect);
    video_ = devserver::sampleMp4(256, 256, kSeconds * kFps, kFps);
    if (auto stored = files_->cache().cacheAttachment(kVideoId, bytesOf(video_)); !stored) {
      error = stored.error().text();
      return;
    }
    if (auto stored = files_->cache().cacheAttachment(kVoiceId, bytesOf(devserver::sampleVoice(kVoiceSeconds))); !stored) {
      error = stored.error().text();
      return;
    }
    const std::string png = devserver::samplePng(320, 200, {40, 80, 160}, {250, 180, 90});
    if (auto stored = files_->cache().cacheAttachment(kPictureId, bytesOf(png)); !stored) {
      error = stored.error().text();
      return;
    }
    methods_.add("test.Report", [this](const json::array& args) -> Result<json::value> {
      auto both = bound::unpack<std::string, std::string>(args);
      if (!both) return fail(both.error());
      reports.add(std::get<0>(*both), std::get<1>(*both));
      return json::value();
    });
    shell::BridgeServerOptions serverOptions;
    serverOptions.assetOverride = [](const WebRequest& head) -> std::optional<WebResponse> {
      if (head.path != "/" && head.path != "/index.html") return std::nullopt;
      WebResponse page = WebResponse::text(200, kMediaPage);
      page.headers.set("Content-Type", "text/html; charset=utf-8");
      return page;
    };
    serverOptions.fallback = [this](const WebRequest& request) {
      WebResponse answer = serveMediaRoute(request, routeEnv());
      served.add(Served{request.method, request.path, std::string(request.header("Range")), answer.status,
                        std::string(answer.headers.get("Content-Range").value_or("")),
                        std::string(answer.headers.get("Content-Type").value_or(""))});
      return answer;
    };
    server_ = std::make_unique<shell::BridgeServer>(methods_, std::move(serverOptions));

    shell::GtkHostOptions options;
    options.identity = shell::windowIdentity("MervikWindow-media-", 1, true);
    options.hardwareAcceleration = false;
    auto host = shell::GtkHost::create(*server_, std::move(options));
    if (!host) {
      error = "the window host did not start: " + host.error().text();
      return;
    }
    host_ = std::move(*host);
    if (auto started = server_->start(); !started) error = started.error().text();
  }

  ~MediaWindow() {
    host_.reset();
    if (server_) server_->stop();
    files_->end();
  }

  void run(const std::function<void()>& script) {
    std::thread driver([&] {
      script();
      host_->quit();
    });
    host_->run(server_->launchUrl());
    driver.join();
  }

  void tell(const json::array& args) { host_->emit("do", serializeJson(args)); }

  std::size_t videoSize() const { return video_.size(); }

  std::string error;
  Reports reports;
  ServedLog served;

 private:
  MediaRouteEnv routeEnv() {
    MediaRouteEnv env;
    env.cache = &mediaCache_;
    env.liveSession = kSession;
    env.readableFiles = [this](const std::string& session) -> Result<std::shared_ptr<FileSession>> {
      if (session == kSession) return files_;
      return fail("no such session");
    };
    env.liveFiles = [](const std::string&) -> Result<std::shared_ptr<FileSession>> { return fail(errNoFileConnection); };
    return env;
  }

  test::TempDir dir_;
  MediaCache mediaCache_{dir_.path() / "media-cache"};
  std::shared_ptr<FileSession> files_;
  std::string video_;
  BoundMethods methods_;
  std::unique_ptr<shell::BridgeServer> server_;
  std::shared_ptr<shell::GtkHost> host_;
};

constexpr auto kLoad = 20s;  // the first load starts WebKit's helper processes
constexpr auto kMedia = 45s;  // a sanitizer build on a loaded machine decodes slowly

auto startsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& v) { return v.starts_with(prefix); };
}
bool isFinal(const std::string& v) { return v.starts_with("ended") || v.starts_with("error") || v.starts_with("refused"); }

TEST(MediaRouteWindow, AVideoSeeksThroughRangesAndPlaysToTheEnd) {
  MERVIK_REQUIRE_DESKTOP();
  MediaWindow window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  std::vector<std::string> seen;
  std::optional<std::string> canplay, seeked, ended;
  window.run([&] {
    ASSERT_TRUE(window.reports.wait("loaded", startsWith("http"), kLoad)) << "the page did not load in the window";
    window.tell(json::array{"video", std::string("/attachment-preview/") + kVideoId + "?session=" + kSession, kSeekTo});
    canplay = window.reports.wait("video", startsWith("canplay"), kMedia);
    if (!canplay) return;
    seeked = window.reports.wait("video", startsWith("seeked"), kMedia);
    if (!seeked) return;
    ended = window.reports.wait("video", isFinal, kMedia, &seen);
  });
  const auto served = window.served.all();
  auto reported = [&] {
    std::string all;
    for (const auto& v : seen) all += "\n  " + v;
    return all + "\nserved:" + describe(served);
  };
  ASSERT_TRUE(canplay) << "the video never reached canplay" << reported();
  EXPECT_EQ(*canplay, "canplay 10.00") << reported();
  ASSERT_TRUE(seeked) << "the seek never ended" << reported();
  EXPECT_EQ(*seeked, "seeked 8.60") << reported();
  ASSERT_TRUE(ended) << "the video did not play to its end" << reported();
  EXPECT_TRUE(ended->starts_with("ended")) << reported();

  // The web view asked the route for ranges and got them: every ranged answer is 206 with the
  // range asked for, and the seek near the end was a range from the second half of the file
  // (the frames are all of one size, so the seek's offset is near its share of the duration).
  const std::string videoPath = std::string("/attachment-preview/") + kVideoId;
  const std::string total = "/" + std::to_string(window.videoSize());
  int ranged = 0;
  bool seekRange = false;
  for (const auto& s : served) {
    if (s.path != videoPath) continue;
    EXPECT_EQ(s.method, "GET") << reported();
    if (s.range.empty()) continue;
    ++ranged;
    EXPECT_EQ(s.status, 206) << s.range << reported();
    EXPECT_TRUE(s.contentRange.starts_with("bytes ") && s.contentRange.ends_with(total)) << s.contentRange << reported();
    EXPECT_EQ(s.contentType, "video/mp4") << reported();
    if (auto start = rangeStart(s.range); start && *start >= window.videoSize() / 2) seekRange = true;
  }
  EXPECT_GT(ranged, 0) << "the web view asked for no range" << reported();
  EXPECT_TRUE(seekRange) << "no range for the seek" << reported();
}

// What the voice card needs from WebKit: a received Ogg Opus voice message plays from the route
// to its end with its duration known, and its bytes decode for the wave.
TEST(MediaRouteWindow, AVoiceMessagePlaysToTheEndAndDecodesForItsWave) {
  MERVIK_REQUIRE_DESKTOP();
  MediaWindow window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  std::vector<std::string> seen;
  std::optional<std::string> metadata, playing, ended, decoded;
  window.run([&] {
    ASSERT_TRUE(window.reports.wait("loaded", startsWith("http"), kLoad)) << "the page did not load in the window";
    window.tell(json::array{"audio", std::string("/attachment-preview/") + kVoiceId + "?session=" + kSession});
    metadata = window.reports.wait("audio", [](const std::string& v) { return v.starts_with("metadata") || isFinal(v); }, kMedia);
    if (!metadata) return;
    playing = window.reports.wait("audio", [](const std::string& v) { return v == "playing" || isFinal(v); }, kMedia);
    ended = window.reports.wait("audio", isFinal, kMedia, &seen);
    decoded = window.reports.wait("decoded", [](const std::string&) { return true; }, kMedia);
  });
  const auto served = window.served.all();
  auto reported = [&] {
    std::string all;
    for (const auto& v : seen) all += "\n  " + v;
    return all + "\nserved:" + describe(served);
  };
  ASSERT_TRUE(metadata) << "the voice message never loaded" << reported();
  EXPECT_EQ(*metadata, "metadata " + std::to_string(kVoiceSeconds) + ".0") << reported();
  ASSERT_TRUE(playing) << reported();
  EXPECT_EQ(*playing, "playing") << reported();
  ASSERT_TRUE(ended) << "the voice message did not play to its end" << reported();
  EXPECT_TRUE(ended->starts_with("ended")) << reported();
  ASSERT_TRUE(decoded) << "decoding never answered" << reported();
  EXPECT_EQ(*decoded, std::to_string(kVoiceSeconds) + ".0") << reported();
  const std::string voicePath = std::string("/attachment-preview/") + kVoiceId;
  bool asked = false;
  for (const auto& s : served) {
    if (s.path != voicePath) continue;
    asked = true;
    EXPECT_TRUE(s.status == 200 || s.status == 206) << reported();
    EXPECT_EQ(s.contentType, "audio/ogg") << reported();
  }
  EXPECT_TRUE(asked) << reported();
}

TEST(MediaRouteWindow, APictureComesThroughTheRouteAndAnotherSessionGetsNothing) {
  MERVIK_REQUIRE_DESKTOP();
  MediaWindow window;
  ASSERT_TRUE(window.error.empty()) << window.error;
  std::optional<std::string> picture, refused;
  window.run([&] {
    ASSERT_TRUE(window.reports.wait("loaded", startsWith("http"), kLoad)) << "the page did not load in the window";
    window.tell(json::array{"image", std::string("/attachment-preview/") + kPictureId + "?session=" + kSession});
    picture = window.reports.wait("image", [](const std::string&) { return true; }, kMedia);
    window.tell(json::array{"image", std::string("/attachment-preview/") + kPictureId + "?session=someone-else"});
    refused = window.reports.wait(
        "image", [&](const std::string& v) { return picture && v != *picture; }, kMedia);
  });
  const auto served = window.served.all();
  ASSERT_TRUE(picture) << "the picture reported nothing" << describe(served);
  EXPECT_EQ(*picture, "320x200") << describe(served);
  ASSERT_TRUE(refused) << describe(served);
  EXPECT_EQ(*refused, "error") << describe(served);
  std::vector<int> statuses;
  for (const auto& s : served) {
    if (s.path == std::string("/attachment-preview/") + kPictureId) statuses.push_back(s.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 404})) << describe(served);
}

}  // namespace
}  // namespace mervik
