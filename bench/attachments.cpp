// attachments: how fast a large document comes down through the client's download path into the
// encrypted attachment cache, next to a plain libcurl download of the same file to disk, in the
// same run, and how much memory the client side needs for it.
//
// A small HTTP/1.1 server on 127.0.0.1 (its own threads) serves one file of pseudo-random bytes
// behind a "%PDF-" header, so the cache treats it as a document and encrypts it. Side A runs in a
// child process (this program started again with --child), so its peak resident memory (VmHWM)
// is its own: FileSession::open against the server, then receiveFile (manual, as the user's
// "Download" does) of the file with its "sha256": transfer, digest check, sealing, staging and
// rename, acknowledgement. Side B is libcurl in this process writing the body to a file. Each
// round measures both, in alternating order; the report gives medians and the ratio A/B.
//
// Usage: attachments [--rounds=R] [--mib=N]   (default 5 rounds of a 100 MiB file)

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "machine.hpp"

#include "core/attachment/file.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/files/attachment_writer.hpp"
#include "core/client/config.hpp"
#include "core/client/files/file_session.hpp"
#include "util/context.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/result.hpp"

extern char** environ;

namespace {

using namespace mervik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFileId = "5a17c0de0b1ec7a77ac4ed01";
constexpr std::string_view kTransferKey = "bench-transfer-key";
constexpr std::string_view kFilePrefix = "/ws/files/";
// One download (either side) that takes longer has failed.
constexpr std::chrono::seconds kDownloadLimit{120};
constexpr std::size_t kSendChunk = 1 << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- the file server --------------------------------------------------------------------

// Serves GET and POST (the acknowledgement) of one file under /ws/files/<id> on 127.0.0.1, with
// keep-alive; requests without the transfer key header are refused with 403, other paths get 404.
class FileServer {
 public:
  static Result<std::unique_ptr<FileServer>> start(const Bytes& content) {
    std::unique_ptr<FileServer> server(new FileServer(content));
    server->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->listener_ < 0) return fail(std::string("bench: socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(server->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(server->listener_, 16) != 0 ||
        ::getsockname(server->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return fail(std::string("bench: cannot listen on 127.0.0.1: ") + std::strerror(errno));
    }
    server->port_ = ntohs(addr.sin_port);
    server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
    return server;
  }

  ~FileServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listener_);
  }

  unsigned short port() const { return port_; }
  std::size_t acknowledgements() const { return acks_.load(); }
  std::size_t refused() const { return refused_.load(); }

 private:
  explicit FileServer(const Bytes& content) : content_(content) {}

  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard inner(mu_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
      });
    }
  }

  bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, std::min(size, kSendChunk), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool sendText(int fd, std::string_view text) {
    return sendAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  // One connection: requests one after the other until the peer leaves or asks to close.
  void serve(int fd) {
    std::string in;
    char buffer[16384];
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        if (in.size() > 65536) return;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string head = in.substr(0, headEnd);
      in.erase(0, headEnd + 4);

      std::string_view rest(head);
      auto lineEnd = rest.find("\r\n");
      std::string_view requestLine = rest.substr(0, lineEnd);
      std::string method(requestLine.substr(0, requestLine.find(' ')));
      if (method.size() >= requestLine.size()) return;  // not a request line
      std::string_view target = requestLine.substr(method.size() + 1);
      target = target.substr(0, target.find(' '));
      std::size_t bodyLength = 0;
      bool keyOk = false;
      bool close = false;
      while (lineEnd != std::string_view::npos) {
        rest.remove_prefix(lineEnd + 2);
        lineEnd = rest.find("\r\n");
        std::string_view line = rest.substr(0, lineEnd);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-length") std::from_chars(value.data(), value.data() + value.size(), bodyLength);
        if (name == "x-mervik-transfer") keyOk = value == kTransferKey;
        if (name == "connection") close = lower(value) == "close";
      }
      // The requests here carry no meaningful body; it is read and dropped.
      while (in.size() < bodyLength) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      in.erase(0, bodyLength);

      const std::string path = std::string(kFilePrefix) + std::string(kFileId);
      bool ok;
      if (!keyOk) {
        ++refused_;
        ok = sendText(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      } else if (target == path && method == "GET") {
        ok = sendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(content_.size()) + "\r\n\r\n") &&
             sendAll(fd, content_.data(), content_.size());
      } else if (target == path && method == "POST") {
        ++acks_;
        ok = sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      } else {
        ok = sendText(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
      if (!ok || close) return;
    }
  }

  const Bytes& content_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> acks_{0};
  std::atomic<std::size_t> refused_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

// ---- side A, in the child ---------------------------------------------------------------

// VmHWM of this process (peak resident set), in KiB; 0 when /proc cannot tell.
std::size_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct ChildArgs {
  unsigned short port = 0;
  fs::path cacheDir;
  std::int64_t size = 0;
  std::string sha256;
  bool stages = false;  // time the download's steps one by one instead (runStages)
};

// Minor and major page faults of this process so far.
long pageFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Where the download's time goes, through the same public calls: the GET through the session's
// HTTP client into one buffer (transport alone), SHA-256 of the bytes alone, AES-256-GCM sealing
// alone, and the cache write as downloadAttachment does it (AttachmentWriter fed from memory in
// 64 KiB pieces: digest, sealing, writing, fsync, rename); and single-core SHA-256 in 16 KiB
// blocks from one buffer (what `openssl speed -evp sha256` measures), the CPU's own limit.
// Every step works in memory that is already mapped and touched, so that it measures what its
// name says and not the kernel handing out fresh pages; each step's page faults are printed to
// show it. Prints "stages" and five pairs of seconds and page faults.
int runStages(FileSession& session, const File& file) {
  // Large blocks from the heap rather than from fresh mappings, and kept when freed, so that
  // the timed seal below gets the block the warm-up seal gave back.
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  const std::size_t size = std::size_t(file.Size);
  Bytes data(size, 0);  // touched here, before the clock
  std::size_t filled = 0;
  auto sink = [&](ByteView chunk) -> Result<void> {
    if (filled + chunk.size() > size) return fail("too long");
    std::memcpy(data.data() + filled, chunk.data(), chunk.size());
    filled += chunk.size();
    return {};
  };
  struct Step {
    double seconds = 0;
    long faults = 0;
  };
  auto timed = [](auto&& work) {
    const long faults = pageFaults();
    const auto start = Clock::now();
    work();
    return Step{seconds(Clock::now() - start), pageFaults() - faults};
  };

  Result<HttpResponse> response = fail("not requested");
  const Step get = timed([&] { response = session.request(nullptr, "GET", file.ID, {}, std::nullopt, sink); });
  bool valid = response && filled == size;
  const Step digest = timed([&] { valid = valid && hexEncode(Sha256().update(data).finish()) == file.SHA256; });
  auto cipher = session.cache().cipherForCache(true);
  if (!valid || !cipher) {
    std::printf("error a step of the download failed\n");
    return 1;
  }
  // The CPU's SHA-256 limit on one core: the same digest over 16 KiB blocks of one buffer that
  // stays in the first-level cache, for as many bytes as the file has.
  Bytes block(16 * 1024, 0x5a);
  Sha256 blockDigest;
  const Step blocks = timed([&] {
    for (std::size_t at = 0; at < size; at += block.size()) blockDigest.update(block);
    (void)blockDigest.finish();
  });
  std::size_t sealedSize = sealAttachmentFile(**cipher, file.ID, data).size();  // warm-up: maps its output
  Step seal = timed([&] { sealedSize = sealAttachmentFile(**cipher, file.ID, data).size(); });
  if (sealedSize != size + kEncryptedAttachmentOverhead) {
    std::printf("error the sealed form has the wrong size\n");
    return 1;
  }
  bool written = false;
  const Step write = timed([&] {
    auto writer = AttachmentWriter::start(session.cache(), file);
    written = bool(writer);
    for (std::size_t at = 0; written && at < size; at += 64 * 1024) {
      written = bool(writer->write(ByteView(data).subspan(at, std::min<std::size_t>(64 * 1024, size - at))));
    }
    written = written && writer->commit();
  });
  if (!written) {
    std::printf("error the cache write failed\n");
    return 1;
  }
  std::printf("stages");
  for (const Step& step : {get, digest, seal, write, blocks}) std::printf(" %.6f %ld", step.seconds, step.faults);
  std::printf("\n");
  return 0;
}

// Downloads the file through FileSession and prints "ok <seconds> <peak KiB before> <peak KiB
// after>", or "error <text>"; the exit status is 0 only for "ok".
int runChild(const ChildArgs& args) {
  alarm(2 * kDownloadLimit.count());  // a hung child must not hang the run
  Context ctx = Context::background().withTimeout(kDownloadLimit);
  auto protect = [](ByteView data, bool) -> Result<Bytes> { return Bytes(data.begin(), data.end()); };
  Config config{"ws://127.0.0.1:" + std::to_string(args.port) + "/ws", "", ""};
  auto session = FileSession::open(ctx, config, std::string(kTransferKey), args.cacheDir, nullptr, protect);
  if (!session) {
    std::printf("error %s\n", session.error().text().c_str());
    return 1;
  }
  File file;
  file.SHA256 = args.sha256;
  file.Kind = std::string(kKindDocument);
  file.ID = std::string(kFileId);
  file.Name = "quarterly-report.pdf";
  file.Size = args.size;
  if (args.stages) return runStages(**session, file);

  const std::size_t before = peakResidentKiB();
  const auto start = Clock::now();
  auto received = (*session)->receiveFile(true, file);
  const double took = seconds(Clock::now() - start);
  const std::size_t after = peakResidentKiB();
  if (!received) {
    std::printf("error %s\n", received.error().text().c_str());
    return 1;
  }
  // The copy must be the encrypted form of exactly this content (checked after the peak is read).
  AttachmentCache& cache = (*session)->cache();
  std::error_code ec;
  if (fs::exists(cache.plainPath(file.ID), ec) ||
      fs::file_size(cache.encryptedPath(file.ID), ec) != std::uintmax_t(args.size) + kEncryptedAttachmentOverhead) {
    std::printf("error the cache holds no encrypted copy of the expected size\n");
    return 1;
  }
  // Opened here rather than with readEncryptedAttachment, whose read limit is the content limit
  // and so refuses the sealed copy of a file of (nearly) the largest size.
  auto cipher = cache.cipherForCache(false);
  std::ifstream in(cache.encryptedPath(file.ID), std::ios::binary);
  Bytes sealed(std::size_t(args.size) + kEncryptedAttachmentOverhead);
  in.read(reinterpret_cast<char*>(sealed.data()), std::streamsize(sealed.size()));
  if (!cipher || !in) {
    std::printf("error the cached copy cannot be read back\n");
    return 1;
  }
  auto content = openAttachmentFile(**cipher, file.ID, sealed);
  if (!content) {
    std::printf("error the cached copy does not open: %s\n", content.error().text().c_str());
    return 1;
  }
  if (hexEncode(sha256(*content)) != args.sha256) {
    std::printf("error the cached copy does not decrypt to the served file\n");
    return 1;
  }
  std::printf("ok %.6f %zu %zu\n", took, before, after);
  return 0;
}

struct ClientRun {
  double seconds = 0;
  std::size_t peakBeforeKiB = 0;  // after start-up, before the download
  std::size_t peakKiB = 0;        // after the download
};

// Starts this program as a child (side A, or its steps with `stages`) and returns its one line
// of result; fails unless it exits with status 0.
Result<std::string> runChildProcess(unsigned short port, const fs::path& cacheDir, std::int64_t size,
                                    const std::string& sha, bool stages) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"attachments", "--child", "--port=" + std::to_string(port),
                                   "--dir=" + cacheDir.string(), "--size=" + std::to_string(size), "--sha=" + sha};
  if (stages) args.push_back("--stages");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return fail(std::string("cannot start the client process: ") + std::strerror(spawned));
  }
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("client process: " + (text.empty() ? std::string("ended without a result") : text));
  }
  return text;
}

Result<ClientRun> measureClient(unsigned short port, const fs::path& cacheDir, std::int64_t size,
                                const std::string& sha) {
  auto line = runChildProcess(port, cacheDir, size, sha, false);
  if (!line) return fail(line.error());
  ClientRun run;
  if (std::sscanf(line->c_str(), "ok %lf %zu %zu", &run.seconds, &run.peakBeforeKiB, &run.peakKiB) != 3) {
    return fail("client process: unexpected result \"" + *line + "\"");
  }
  return run;
}

// ---- side B -----------------------------------------------------------------------------

struct PlainRun {
  double seconds = 0;       // the transfer, written to the file (no fsync, as `curl -o`)
  double syncSeconds = 0;   // the fsync after it, for comparison with the cache's flushed copy
};

size_t writeToFd(char* data, size_t size, size_t count, void* user) {
  int fd = *static_cast<int*>(user);
  size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::write(fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // curl fails the transfer with CURLE_WRITE_ERROR
    done += static_cast<size_t>(n);
  }
  return total;
}

Result<PlainRun> measurePlain(unsigned short port, const fs::path& target, std::int64_t size,
                              const std::string& sha) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("plain download: cannot create " + target.string() + ": " + std::strerror(errno));
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(kFilePrefix) + std::string(kFileId);
  std::string header = "X-Mervik-Transfer: " + std::string(kTransferKey);
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFd);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(kDownloadLimit.count()));
  const auto start = Clock::now();
  CURLcode code = curl_easy_perform(curl);
  const auto transferred = Clock::now();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  const int synced = ::fsync(fd);
  const auto end = Clock::now();
  ::close(fd);
  if (code != CURLE_OK) return fail(std::string("plain download: ") + curl_easy_strerror(code));
  if (status != 200) return fail("plain download: HTTP " + std::to_string(status));
  if (synced != 0) return fail(std::string("plain download: fsync: ") + std::strerror(errno));
  std::error_code ec;
  if (fs::file_size(target, ec) != std::uintmax_t(size)) return fail("plain download: wrong size on disk");
  // Content check outside the timed part: the file must be what was served.
  std::ifstream in(target, std::ios::binary);
  Sha256 digest;
  std::vector<char> chunk(kSendChunk);
  while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0) {
    digest.update(ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), std::size_t(in.gcount())));
  }
  if (hexEncode(digest.finish()) != sha) return fail("plain download: the file differs from the served one");
  return PlainRun{seconds(transferred - start), seconds(end - transferred)};
}

// ---- the run ----------------------------------------------------------------------------

constexpr std::string_view kUsage = "usage: attachments [--rounds=R] [--mib=N]";

std::optional<std::int64_t> parseNumber(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Pseudo-random bytes (fixed seed) behind a PDF header: a document, never sniffed as media.
Bytes makeContent(std::size_t size) {
  Bytes content(size);
  std::mt19937_64 rng(20241220);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t word = rng();
    std::memcpy(content.data() + i, &word, 8);
  }
  constexpr std::string_view kHeader = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::memcpy(content.data(), kHeader.data(), std::min(kHeader.size(), size));
  return content;
}

struct TempDir {
  fs::path path;
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

int run(std::size_t rounds, std::size_t mib) {
  bench::printMachine();
  const std::int64_t size = std::int64_t(mib) << 20;
  const Bytes content = makeContent(std::size_t(size));
  const std::string sha = hexEncode(sha256(content));

  char pattern[] = "/tmp/mervik-bench-attachments-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::fprintf(stderr, "attachments: mkdtemp: %s\n", std::strerror(errno));
    return 1;
  }
  TempDir temp{pattern};
  const fs::path cacheDir = temp.path / "cache";
  const fs::path plainFile = temp.path / "plain-download.pdf";

  auto server = FileServer::start(content);
  if (!server) {
    std::fprintf(stderr, "attachments: %s\n", server.error().text().c_str());
    return 1;
  }
  const unsigned short port = (*server)->port();
  std::printf("file: %zu MiB (%lld bytes), document, served from 127.0.0.1:%u; folder %s\n", mib,
              static_cast<long long>(size), port, temp.path.c_str());

  std::vector<double> clientRates, plainRates, plainSyncRates, peaks;
  const double megabytes = double(size) / 1e6;
  for (std::size_t round = 0; round <= rounds; ++round) {
    std::printf("%-7s %2zu", round == 0 ? "warm-up" : "round", round);
    std::optional<ClientRun> client;
    std::optional<PlainRun> plain;
    for (int k = 0; k < 2; ++k) {
      // Alternating the order keeps a drift of the machine from favouring one side.
      if ((k + round) % 2 == 0) {
        const std::size_t acksBefore = (*server)->acknowledgements();
        auto m = measureClient(port, cacheDir, size, sha);
        if (m && (*server)->acknowledgements() != acksBefore + 1) m = fail("the download was not acknowledged once");
        if (!m) {
          std::printf("\n");
          std::fprintf(stderr, "attachments: round %zu: client: %s\n", round, m.error().text().c_str());
          return 1;
        }
        client = *m;
        std::error_code ec;
        fs::remove(cacheDir / (std::string(kFileId) + std::string(kEncryptedSuffix)), ec);
        std::printf("  client %7.1f MB/s peak %6.1f MiB", megabytes / m->seconds, double(m->peakKiB) / 1024);
      } else {
        auto m = measurePlain(port, plainFile, size, sha);
        if (!m) {
          std::printf("\n");
          std::fprintf(stderr, "attachments: round %zu: %s\n", round, m.error().text().c_str());
          return 1;
        }
        plain = *m;
        std::error_code ec;
        fs::remove(plainFile, ec);
        std::printf("  plain %7.1f MB/s (+fsync %7.1f MB/s)", megabytes / m->seconds,
                    megabytes / (m->seconds + m->syncSeconds));
      }
      std::fflush(stdout);
    }
    std::printf("\n");
    if (round == 0) continue;
    clientRates.push_back(megabytes / client->seconds);
    plainRates.push_back(megabytes / plain->seconds);
    plainSyncRates.push_back(megabytes / (plain->seconds + plain->syncSeconds));
    peaks.push_back(double(client->peakKiB) / 1024);
    if (round == 1) {
      std::printf("        client process peak before the download: %.1f MiB\n",
                  double(client->peakBeforeKiB) / 1024);
    }
  }
  if ((*server)->refused() != 0) {
    std::fprintf(stderr, "attachments: %zu requests came without the transfer key\n", (*server)->refused());
    return 1;
  }

  const double client = median(clientRates), plain = median(plainRates), peak = median(peaks);
  const double limit = double(mib) + 16;
  std::printf("median  A client (encrypted cache) %8.1f MB/s\n", client);
  std::printf("median  B plain curl to disk       %8.1f MB/s (with fsync %.1f MB/s)\n", plain,
              median(plainSyncRates));
  std::printf("ratio   A/B %27.1f%% (target 60%%)\n", 100 * client / plain);
  std::printf("peak    client process RSS %16.1f MiB = file %c %.1f MiB (target <= %.0f MiB)\n", peak,
              peak >= double(mib) ? '+' : '-', std::abs(peak - double(mib)), limit);

  // Where side A's time and memory go: its steps one by one, three times (medians), since a
  // single timing on a shared machine says little.
  constexpr int kSteps = 5;
  std::vector<double> stepTimes[kSteps], stepFaults[kSteps];
  for (int k = 0; k < 3; ++k) {
    auto steps = runChildProcess(port, cacheDir, size, sha, true);
    double one[kSteps];
    long faults[kSteps];
    if (!steps || std::sscanf(steps->c_str(), "stages %lf %ld %lf %ld %lf %ld %lf %ld %lf %ld", &one[0], &faults[0],
                              &one[1], &faults[1], &one[2], &faults[2], &one[3], &faults[3], &one[4],
                              &faults[4]) != 2 * kSteps) {
      std::fprintf(stderr, "attachments: steps: %s\n", steps ? steps->c_str() : steps.error().text().c_str());
      return 1;
    }
    std::error_code ec;
    fs::remove(cacheDir / (std::string(kFileId) + std::string(kEncryptedSuffix)), ec);
    for (int i = 0; i < kSteps; ++i) {
      stepTimes[i].push_back(one[i]);
      stepFaults[i].push_back(double(faults[i]));
    }
  }
  double t[kSteps];
  for (int i = 0; i < kSteps; ++i) t[i] = median(stepTimes[i]);
  const char* names[kSteps] = {"GET into memory (transport)", "SHA-256 of the file alone", "AES-256-GCM sealing alone",
                               "cache write (AttachmentWriter)", "SHA-256, 16 KiB blocks, 1 core"};
  for (int i = 0; i < kSteps; ++i) {
    std::printf("step    %-34s %7.3f s %8.1f MB/s %8.0f page faults\n", names[i], t[i], megabytes / t[i],
                median(stepFaults[i]));
  }
  // The copy must be hashed, one serial pass on one core, so the CPU's SHA-256 speed bounds A.
  const double hashRate = megabytes / t[4];
  std::printf("ratio   A / single-core SHA-256 %11.1f%% (target 85%%)\n", 100 * client / hashRate);
  std::printf("bound   SHA-256 / B %23.1f%% (the most A/B can be while the copy is hashed)\n", 100 * hashRate / plain);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rounds = 5, mib = 100;
  bool child = false;
  ChildArgs childArgs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = arg.substr(arg.find('=') + 1);
    if (arg == "--child") {
      child = true;
    } else if (arg == "--stages") {
      childArgs.stages = true;
    } else if (arg.starts_with("--port=") && parseNumber(value)) {
      childArgs.port = static_cast<unsigned short>(*parseNumber(value));
    } else if (arg.starts_with("--dir=")) {
      childArgs.cacheDir = std::string(value);
    } else if (arg.starts_with("--size=") && parseNumber(value)) {
      childArgs.size = *parseNumber(value);
    } else if (arg.starts_with("--sha=")) {
      childArgs.sha256 = std::string(value);
    } else if (arg.starts_with("--rounds=") && parseNumber(value) && *parseNumber(value) >= 1 &&
               *parseNumber(value) <= 100) {
      rounds = std::size_t(*parseNumber(value));
    } else if (arg.starts_with("--mib=") && parseNumber(value) && *parseNumber(value) >= 1 &&
               *parseNumber(value) <= 100) {
      mib = std::size_t(*parseNumber(value));
    } else {
      std::fprintf(stderr, "attachments: invalid argument \"%s\" (%s; --mib from 1 to 100, --rounds from 1 to 100)\n",
                   argv[i], std::string(kUsage).c_str());
      return 2;
    }
  }
  // Loopback only: a proxy from the environment must not take the requests.
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  if (child) return runChild(childArgs);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = run(rounds, mib);
  curl_global_cleanup();
  return status;
}
