// attachment_serving: how fast the web view can read a large cached video through the local
// route "/attachment-preview/<id>" (ranges, as a player asks for them), next to reading the
// same plain file from disk in the same run, and how long the first byte of a seek takes.
//
// The file (1 GiB by default, an MP4 start and pseudo-random bytes) is written once as the plain
// copy of one attachment in a fresh attachment folder under /tmp. A WebListener on 127.0.0.1
// answers with serveMediaRoute over a local file session of that folder: the route's session
// check, the attachment cache's open (expiry, voice name), the media sniff, the range decision
// and the listener's file body, as the desktop's loopback server does it. Side A reads the whole
// file through the route in 8 MiB ranges on one kept-alive connection (libcurl through
// HttpClient, the body dropped after counting); side B read()s the file in 1 MiB blocks. Both
// read from the page cache (the file was just written and read). Each round measures both in
// alternating order; the report gives medians and the ratio A/B. Then 200 seeks: a one-range
// request at a random offset, timed from sending to the first body byte.
//
// Usage: attachment_serving [--rounds=R] [--mib=N] [--seeks=S]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/media/media_cache.hpp"
#include "core/client/media/media_routes.hpp"
#include "net/http_client.hpp"
#include "net/web_listener.hpp"
#include "util/context.hpp"

namespace {

using namespace mervik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kId = "5a17c0de0b1ec7a77ac4ed01";
constexpr std::string_view kSession = "bench-session";
constexpr std::size_t kRange = 8u << 20;
constexpr std::size_t kDiskBlock = 1u << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t option(int argc, char** argv, std::string_view name, std::size_t fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      std::size_t value = 0;
      auto text = arg.substr(name.size() + 1);
      if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc() && value > 0) return value;
      std::fprintf(stderr, "bad %s\n", argv[i]);
      std::exit(2);
    }
  }
  return fallback;
}

// The machine, as the other benches report it: CPU model, cores and the instruction-set
// extensions that matter to copying and hashing.
void printMachine() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model, flags;
  int cores = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("processor")) cores++;
    if (model.empty() && line.starts_with("model name")) model = line.substr(line.find(':') + 2);
    if (flags.empty() && line.starts_with("flags")) flags = " " + line.substr(line.find(':') + 2) + " ";
  }
  std::string shown;
  for (const char* f : {"sse4_2", "avx", "avx2", "avx512f", "aes", "sha_ni", "erms", "fsrm"}) {
    if (flags.find(" " + std::string(f) + " ") != std::string::npos) shown += std::string(shown.empty() ? "" : " ") + f;
  }
  std::printf("machine: %d vCPUs, \"%s\", features: %s\n", cores, model.c_str(), shown.c_str());
}

bool writeVideo(const fs::path& path, std::size_t bytes) {
  std::vector<std::uint8_t> block(kDiskBlock);
  std::mt19937_64 random(42);
  const std::string box = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string("\0\0\0\0", 4) + "isomiso2";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  for (std::size_t done = 0; done < bytes;) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const std::uint64_t x = random();
      std::memcpy(block.data() + i, &x, 8);
    }
    if (done == 0) std::memcpy(block.data(), box.data(), box.size());
    const std::size_t n = std::min(block.size(), bytes - done);
    if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n)) return false;
    done += n;
  }
  return fd.close() == 0;
}

// Side B: the plain file read from disk.
std::size_t readFromDisk(const fs::path& path) {
  std::vector<char> block(kDiskBlock);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

class RouteService final : public WebService {
 public:
  explicit RouteService(MediaRouteEnv env) : env_(std::move(env)) {}
  RequestScreen screen(const WebRequest&) override { return {}; }
  WebResponse handle(WebRequest request) override { return serveMediaRoute(request, env_); }
  UpgradeDecision upgrade(const WebRequest&) override {
    UpgradeDecision refused;
    refused.refusal = WebResponse::text(404, "404 page not found\n");
    return refused;
  }

 private:
  MediaRouteEnv env_;
};

// Side A: the whole file through the route in ranges; the bytes that came.
std::size_t readThroughRoute(HttpClient& client, const std::string& url, std::size_t size) {
  std::size_t total = 0;
  for (std::size_t offset = 0; offset < size; offset += kRange) {
    const std::size_t last = std::min(size, offset + kRange) - 1;
    HttpRequest r;
    r.url = url;
    r.headers.add("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(last));
    std::size_t got = 0;
    r.bodySink = [&got](ByteView chunk) -> Result<void> {
      got += chunk.size();
      return {};
    };
    auto res = client.send(Context::background(), std::move(r));
    if (!res || res->status != 206 || got != last - offset + 1) {
      std::fprintf(stderr, "range %zu-%zu failed: %s\n", offset, last, res ? std::to_string(res->status).c_str() : res.error().text().c_str());
      std::exit(1);
    }
    total += got;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rounds = option(argc, argv, "--rounds", 5);
  const std::size_t size = option(argc, argv, "--mib", 1024) << 20;
  const std::size_t seeks = option(argc, argv, "--seeks", 200);
  printMachine();

  const fs::path root = fs::temp_directory_path() / ("mervik-serving-" + std::to_string(::getpid()));
  fs::create_directories(root / "attachments");
  auto files = FileSession::local(Context::background(), root / "attachments", nullptr,
                                  [](ByteView data, bool) -> Result<Bytes> { return Bytes(data.begin(), data.end()); });
  const fs::path video = files->cache().plainPath(kId);
  if (!writeVideo(video, size)) {
    std::fprintf(stderr, "cannot write %s\n", video.c_str());
    return 1;
  }
  MediaCache cache(root / "media-cache");
  MediaRouteEnv env;
  env.cache = &cache;
  env.liveSession = std::string(kSession);
  env.readableFiles = [files](const std::string& token) -> Result<std::shared_ptr<FileSession>> {
    if (token == kSession) return files;
    return fail("no such session");
  };
  env.liveFiles = env.readableFiles;
  RouteService service(std::move(env));
  WebListener listener(WebListenerOptions{}, service);
  if (auto started = listener.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/attachment-preview/" +
                          std::string(kId) + "?session=" + std::string(kSession);
  HttpClientOptions options;
  options.proxy = ProxyMode::None;
  options.timeLimit = std::chrono::seconds(60);
  HttpClient client(options);

  std::printf("file: %zu MiB, ranges of %zu MiB, %zu rounds (round 0 is a warm-up)\n", size >> 20, kRange >> 20, rounds);
  std::vector<double> routeRates, diskRates;
  for (std::size_t round = 0; round <= rounds; ++round) {
    double a = 0, b = 0;
    for (int side = 0; side < 2; ++side) {
      const bool routeSide = (side == 0) == (round % 2 == 0);
      const auto start = Clock::now();
      const std::size_t got = routeSide ? readThroughRoute(client, url, size) : readFromDisk(video);
      const double rate = static_cast<double>(got) / 1e6 / seconds(Clock::now() - start);
      if (got != size) {
        std::fprintf(stderr, "short read: %zu of %zu\n", got, size);
        return 1;
      }
      (routeSide ? a : b) = rate;
    }
    std::printf("round %zu: A route %.0f MB/s, B disk %.0f MB/s, A/B %.1f %%\n", round, a, b, 100 * a / b);
    if (round > 0) {
      routeRates.push_back(a);
      diskRates.push_back(b);
    }
  }
  const double a = median(routeRates), b = median(diskRates);
  std::printf("median: A route %.0f MB/s, B disk %.0f MB/s, A/B %.1f %% (target >= 80 %%)\n", a, b, 100 * a / b);

  std::mt19937_64 random(7);
  std::vector<double> firstByte;
  for (std::size_t i = 0; i < seeks; ++i) {
    const std::size_t offset = random() % (size - kRange);
    HttpRequest r;
    r.url = url;
    r.headers.add("Range", "bytes=" + std::to_string(offset) + "-");
    std::optional<Clock::time_point> first;
    // A player reads on from the seek point and drops the connection's rest when it seeks again;
    // here the first 1 MiB is enough.
    std::size_t got = 0;
    r.bodySink = [&](ByteView chunk) -> Result<void> {
      if (!first) first = Clock::now();
      got += chunk.size();
      if (got >= kDiskBlock) return fail("enough");
      return {};
    };
    const auto start = Clock::now();
    (void)client.send(Context::background(), std::move(r));
    if (!first) {
      std::fprintf(stderr, "seek %zu: no body\n", offset);
      return 1;
    }
    firstByte.push_back(millis(*first - start));
  }
  std::sort(firstByte.begin(), firstByte.end());
  std::printf("seek, first byte: median %.2f ms, p95 %.2f ms, max %.2f ms over %zu seeks (target < 20 ms)\n",
              firstByte[firstByte.size() / 2], firstByte[firstByte.size() * 95 / 100], firstByte.back(), seeks);

  listener.stop();
  files->end();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
