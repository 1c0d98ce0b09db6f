// attachment_serving: how fast the web view can read a large cached video through the local
// route "/attachment-preview/<id>" (ranges, as a player asks for them), next to reading the
// same plain file from disk in the same run, and how long the first byte of a seek takes.
//
// The file (1 GiB by default, an MP4 start and pseudo-random bytes) is written once as the plain
// copy of one attachment in a fresh attachment folder under /tmp. A WebListener on 127.0.0.1
// answers with serveMediaRoute over a local file session of that folder: the route's session
// check, the attachment cache's open (expiry, voice name), the media sniff, the range decision
// and the listener's file body, as the desktop's loopback server does it. Side A reads the whole
// file through the route in 8 MiB ranges on one kept-alive connection (a plain socket reading a
// block, 1 MiB by default, at a time into one buffer, the body dropped after counting); side B
// reads the same ranges of the plain file the same way, pread(2) into a buffer of the same size:
// the same bytes into user memory, one copy each, so the only difference is the route and the
// socket. Both run twice: cold (the file's pages dropped before each side, so reads come from
// the disk) and warm (from the page cache). Side C is the ceiling of anything served over TCP
// here: the file sent with sendfile(2) over a bare loopback TCP connection, no HTTP, read like A.
// Each round measures the sides in a rotating order; the report gives medians, the ratios A/B
// and A/C and the ceiling C/B. Then 200 seeks: a one-range request at a random offset on a new
// connection (the previous seek's was dropped mid-body, as a player does), timed from connecting
// to the first body byte.
//
// Usage: attachment_serving [--rounds=R] [--mib=N] [--seeks=S] [--block-kib=K]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "machine.hpp"

#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/media/media_cache.hpp"
#include "core/client/media/media_routes.hpp"
#include "net/web_listener.hpp"
#include "util/context.hpp"

namespace {

using namespace mervik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kId = "5a17c0de0b1ec7a77ac4ed01";
constexpr std::string_view kSession = "bench-session";
constexpr std::size_t kRange = 8u << 20;
// Bytes the file is written in.
constexpr std::size_t kWriteBlock = 1u << 20;
// Bytes a seek reads before it drops its connection.
constexpr std::size_t kSeekRead = 1u << 20;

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

bool writeVideo(const fs::path& path, std::size_t bytes) {
  std::vector<std::uint8_t> block(kWriteBlock);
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

// Asks the kernel to forget the file's cached pages, so the next read comes from the disk.
void dropFromPageCache(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fdatasync(fd.get()) != 0 || ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) != 0) {
    std::fprintf(stderr, "cannot drop %s from the page cache\n", path.c_str());
    std::exit(1);
  }
}

// Side B: the same ranges of the plain file read as side A's client reads the route's answers,
// a block at a time into one buffer.
std::size_t readFromDisk(const fs::path& path, std::size_t size, std::size_t blockSize) {
  std::vector<char> block(blockSize);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::size_t total = 0;
  for (std::size_t offset = 0; offset < size; offset += kRange) {
    const std::size_t end = std::min(size, offset + kRange);
    for (std::size_t at = offset; at < end;) {
      const ssize_t n = ::pread(fd.get(), block.data(), std::min(block.size(), end - at), static_cast<off_t>(at));
      if (n <= 0) return total;
      at += static_cast<std::size_t>(n);
      total += static_cast<std::size_t>(n);
    }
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

// A kept-alive HTTP/1.1 connection that reads answers a block at a time, as a browser's network
// process does (libcurl reads 16 KiB at a time, which would measure libcurl, not the route).
class RangeReader {
 public:
  RangeReader(std::uint16_t port, std::size_t blockSize) : port_(port), block_(blockSize) {}

  // Asks for `range` of `target`; the status, and the body's bytes (dropped) up to `keep` of
  // them (the connection is closed when fewer than all are read). `firstByte` gets the time
  // the first body byte arrived.
  int get(const std::string& target, const std::string& range, std::size_t keep, std::size_t& got,
          std::optional<Clock::time_point>* firstByte = nullptr) {
    if (!fd_.valid()) connect();
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + range + "\r\n\r\n";
    if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      std::fprintf(stderr, "send failed\n");
      std::exit(1);
    }
    std::string head;
    std::size_t bodyStart = std::string::npos;
    while (bodyStart == std::string::npos) {
      const ssize_t n = ::recv(fd_.get(), block_.data(), block_.size(), 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection closed in the head\n");
        std::exit(1);
      }
      head.append(block_.data(), static_cast<std::size_t>(n));
      bodyStart = head.find("\r\n\r\n");
    }
    const int status = std::atoi(head.c_str() + 9);
    const auto lengthAt = head.find("Content-Length: ");
    const std::size_t length = lengthAt == std::string::npos ? 0 : std::stoull(head.substr(lengthAt + 16));
    got = head.size() - (bodyStart + 4);
    if (got > 0 && firstByte) *firstByte = Clock::now();
    while (got < length && got < keep) {
      const ssize_t n = ::recv(fd_.get(), block_.data(), std::min(block_.size(), length - got), 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection closed in the body\n");
        std::exit(1);
      }
      if (got == 0 && firstByte) *firstByte = Clock::now();
      got += static_cast<std::size_t>(n);
    }
    if (got < length) fd_.reset();  // the rest is not wanted: a new connection for the next one
    return status;
  }

 private:
  void connect() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
  }

  std::uint16_t port_;
  UniqueFd fd_;
  std::vector<char> block_;
};

// Side A: the whole file through the route in ranges; the bytes that came.
std::size_t readThroughRoute(RangeReader& reader, const std::string& target, std::size_t size) {
  std::size_t total = 0;
  for (std::size_t offset = 0; offset < size; offset += kRange) {
    const std::size_t last = std::min(size, offset + kRange) - 1;
    std::size_t got = 0;
    const int status = reader.get(target, "bytes=" + std::to_string(offset) + "-" + std::to_string(last), SIZE_MAX, got);
    if (status != 206 || got != last - offset + 1) {
      std::fprintf(stderr, "range %zu-%zu failed: status %d, %zu bytes\n", offset, last, status, got);
      std::exit(1);
    }
    total += got;
  }
  return total;
}

// Side C, the transport's ceiling: the whole file sent with sendfile(2) over a bare loopback
// TCP connection (no HTTP, no route) and read like side A.
std::size_t readOverBareSocket(const fs::path& path, std::size_t size, std::size_t blockSize) {
  UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listening.get(), 1) != 0 ||
      ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::fprintf(stderr, "bare socket failed\n");
    std::exit(1);
  }
  std::thread sender([&] {
    UniqueFd peer(::accept(listening.get(), nullptr, nullptr));
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    off_t at = 0;
    while (static_cast<std::size_t>(at) < size) {
      if (::sendfile(peer.get(), file.get(), &at, size - static_cast<std::size_t>(at)) <= 0) break;
    }
  });
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::size_t total = 0;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::vector<char> block(blockSize);
    while (true) {
      const ssize_t n = ::recv(fd.get(), block.data(), block.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
  sender.join();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rounds = option(argc, argv, "--rounds", 5);
  const std::size_t size = option(argc, argv, "--mib", 1024) << 20;
  const std::size_t seeks = option(argc, argv, "--seeks", 200);
  const std::size_t block = option(argc, argv, "--block-kib", 1024) << 10;
  bench::printMachine();

  // The 1 GiB copy must not stay behind when a side fails and the run ends early.
  static fs::path root = fs::temp_directory_path() / ("mervik-serving-" + std::to_string(::getpid()));
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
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
  const std::string target = "/attachment-preview/" + std::string(kId) + "?session=" + std::string(kSession);
  RangeReader reader(listener.port(), block);

  std::printf("file: %zu MiB, ranges of %zu MiB, read %zu KiB at a time, %zu rounds (round 0 is a warm-up)\n",
              size >> 20, kRange >> 20, block >> 10, rounds);
  for (const bool cold : {true, false}) {
  std::printf("%s\n", cold ? "cold: the file's pages dropped before each side (reads come from the disk)"
                            : "warm: the file in the page cache on both sides");
  std::vector<double> routeRates, diskRates, bareRates;
  for (std::size_t round = 0; round <= rounds; ++round) {
    double rate[3] = {0, 0, 0};  // A, B, C
    for (int turn = 0; turn < 3; ++turn) {
      const int side = static_cast<int>((static_cast<std::size_t>(turn) + round) % 3);
      if (cold) dropFromPageCache(video);
      const auto start = Clock::now();
      const std::size_t got = side == 0   ? readThroughRoute(reader, target, size)
                              : side == 1 ? readFromDisk(video, size, block)
                                          : readOverBareSocket(video, size, block);
      rate[side] = static_cast<double>(got) / 1e6 / seconds(Clock::now() - start);
      if (got != size) {
        std::fprintf(stderr, "short read: %zu of %zu\n", got, size);
        return 1;
      }
    }
    std::printf("round %zu: A route %.0f MB/s, B disk %.0f MB/s, C bare socket %.0f MB/s, A/B %.1f %%, A/C %.1f %%\n",
                round, rate[0], rate[1], rate[2], 100 * rate[0] / rate[1], 100 * rate[0] / rate[2]);
    if (round > 0) {
      routeRates.push_back(rate[0]);
      diskRates.push_back(rate[1]);
      bareRates.push_back(rate[2]);
    }
  }
  const double a = median(routeRates), b = median(diskRates), c = median(bareRates);
  std::printf("median (%s): A route %.0f MB/s, B disk %.0f MB/s, C bare socket %.0f MB/s, A/B %.1f %% (target >= 80 %%), "
              "A/C %.1f %%, ceiling C/B %.1f %%\n",
              cold ? "cold" : "warm", a, b, c, 100 * a / b, 100 * a / c, 100 * c / b);
  }

  std::mt19937_64 random(7);
  std::vector<double> firstByte;
  for (std::size_t i = 0; i < seeks; ++i) {
    // A player reads on from the seek point and drops the rest when it seeks again; here the
    // first 1 MiB is enough, and the next seek goes out on a new connection.
    const std::size_t offset = random() % (size - kRange);
    std::optional<Clock::time_point> first;
    std::size_t got = 0;
    const auto start = Clock::now();
    const int status = reader.get(target, "bytes=" + std::to_string(offset) + "-", kSeekRead, got, &first);
    if (status != 206 || !first) {
      std::fprintf(stderr, "seek %zu: status %d\n", offset, status);
      return 1;
    }
    firstByte.push_back(millis(*first - start));
  }
  std::sort(firstByte.begin(), firstByte.end());
  std::printf("seek, first byte: median %.2f ms, p95 %.2f ms, max %.2f ms over %zu seeks (target < 20 ms)\n",
              firstByte[firstByte.size() / 2], firstByte[firstByte.size() * 95 / 100], firstByte.back(), seeks);

  listener.stop();
  files->end();
  return 0;
}
