/*
 * Answers update checks and downloads from one in-memory release, and can spoil either answer for
 * tests. For GET and HEAD, handle() sends the manifest path to manifestText() and every other path
 * to download(), and both work from settings_ as it is at that moment. The mutex mu_ guards the
 * settings, the recorded ranges and the stop flag; changes to the settings or the flag also signal
 * changed_, which wakes downloads held by the stall fault. Body faults leave the manifest correct.
 */
#include "devserver/release/release_server.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/json/object.hpp>

#include "devserver/release/release_test_key.hpp"
#include "net/http_ranges.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/crypto/ed25519.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace mervik::devserver {

namespace {

constexpr std::size_t kMaxReleaseFile = 96 * 1024 * 1024;
// A stalled answer gives up on its own after this, so a forgotten fault cannot hold a worker.
constexpr auto kStallLimit = std::chrono::minutes(3);

// Builds the exact text that is signed, each field ended by a newline. A verifier must rebuild the
// same bytes, so another order, separator or ending makes its check fail. The platform is signed
// although the manifest does not carry it, so a verifier has to supply its own.
std::string payload(const std::string& platform, const std::string& version, std::int64_t size,
                    const std::string& sha256) {
  return "mervik-update-v1\n" + platform + "\n" + version + "\n" + std::to_string(size) + "\n" + sha256 + "\n";
}

// A body of `announced` bytes of which only `data` exists: the listener cuts the connection
// where the file ends.
WebResponse cutBody(int status, HttpHeaders headers, const std::string& data, std::uint64_t announced) {
  WebResponse response;
  response.status = status;
  response.headers = std::move(headers);
  const int fd = ::memfd_create("release-cut", MFD_CLOEXEC);
  if (fd < 0) return WebResponse::text(500, "memfd_create failed\n");
  // The owner takes the descriptor before the write, so the early return below closes it.
  auto owned = std::make_shared<const UniqueFd>(fd);
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    return WebResponse::text(500, "memfd write failed\n");
  }
  response.file = WebFileBody{owned, 0, announced};
  return response;
}

}  // namespace

Result<ReleaseFault> parseReleaseFault(std::string_view name) {
  static const std::pair<std::string_view, ReleaseFault> kNames[] = {
      {"", ReleaseFault::None},
      {"none", ReleaseFault::None},
      {"wrong-signature", ReleaseFault::WrongSignature},
      {"wrong-size", ReleaseFault::WrongSize},
      {"wrong-digest", ReleaseFault::WrongDigest},
      {"truncated-body", ReleaseFault::TruncatedBody},
      {"stalled-body", ReleaseFault::StalledBody},
      {"whole-file", ReleaseFault::WholeFile},
      {"whole-file-later", ReleaseFault::WholeFileLater},
      {"upper-case-digest", ReleaseFault::UpperCaseDigest},
  };
  for (const auto& [text, fault] : kNames) {
    if (text == name) return fault;
  }
  return fail("unknown release fault " + std::string(name));
}

ReleaseServer::~ReleaseServer() { stop(); }

void ReleaseServer::set(ReleaseSettings settings) {
  std::lock_guard guard(mu_);
  settings_ = std::move(settings);
  changed_.notify_all();
}

void ReleaseServer::setFault(ReleaseFault fault) {
  std::lock_guard guard(mu_);
  settings_.fault = fault;
  changed_.notify_all();
}

// Replaces all settings, so a fault or platform set before is back at its default afterwards. On a
// read error or an empty file it returns before set(), and the earlier release stays in service.
Result<void> ReleaseServer::load(const std::filesystem::path& file, const std::string& version) {
  auto bytes = readFileLimited(file, kMaxReleaseFile);
  if (!bytes) return fail(Error::wrap("reading the release " + file.string(), bytes.error()));
  if (bytes->empty()) return fail("the release " + file.string() + " is empty");
  ReleaseSettings settings;
  settings.executable = std::move(*bytes);
  settings.version = version;
  set(std::move(settings));
  return {};
}

void ReleaseServer::stop() {
  std::lock_guard guard(mu_);
  stopped_ = true;
  changed_.notify_all();
}

std::vector<std::string> ReleaseServer::downloadRanges() const {
  std::lock_guard guard(mu_);
  return ranges_;
}

// Takes mu_ itself, and the mutex is not recursive, so it must be called without the lock, as
// handle() does. It hashes and signs afresh on each call.
std::optional<std::string> ReleaseServer::manifestText() const {
  std::lock_guard guard(mu_);
  if (settings_.version.empty()) return std::nullopt;
  std::int64_t size = static_cast<std::int64_t>(settings_.executable.size());
  std::string digest = hexEncode(sha256(settings_.executable));
  switch (settings_.fault) {
    case ReleaseFault::WrongSize:
      // Raised before the payload is built, so the signature covers the false size: a 1000-byte
      // file is announced and signed as 1001, and the mismatch shows against the downloaded file.
      ++size;
      break;
    case ReleaseFault::WrongDigest:
      digest = hexEncode(sha256(asBytes("not the release")));
      break;
    case ReleaseFault::UpperCaseDigest:
      std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::toupper(c); });
      break;
    default:
      break;
  }
  std::string signedText = payload(settings_.platform, settings_.version, size, digest);
  // Only the signed text gets the extra word. The manifest fields stay true, but the signature
  // does not match the payload they form.
  if (settings_.fault == ReleaseFault::WrongSignature) signedText += "tampered";
  auto signature = ed25519Sign(kReleaseTestKeySeed, asBytes(signedText));
  if (!signature) return std::nullopt;
  boost::json::object manifest{{"version", settings_.version},
                               {"size", size},
                               {"sha256", digest},
                               {"signature", base64Encode(*signature)}};
  return serializeJson(manifest);
}

bool ReleaseServer::handles(const std::string& path) const {
  std::lock_guard guard(mu_);
  return path == kReleaseManifestPath || path == downloadPath_;
}

WebResponse ReleaseServer::handle(const WebRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return WebResponse::text(405, "method not allowed\n");
  if (request.path != kReleaseManifestPath) return download(request);
  auto text = manifestText();
  if (!text) return WebResponse::text(404, "no release\n");
  return WebResponse::text(200, *text, "application/json");
}

WebResponse ReleaseServer::download(const WebRequest& request) {
  std::unique_lock lock(mu_);
  // Recorded before the checks below, so HEAD requests, stalled ones and those answered 404 are
  // listed too.
  ranges_.emplace_back(request.header("Range"));
  if (settings_.version.empty()) return WebResponse::text(404, "no release\n");
  if (settings_.fault == ReleaseFault::StalledBody) {
    // The wait gives up mu_ while it sleeps, which lets set(), setFault() and stop() in. Clearing
    // the fault lets this request go on with the settings of that moment, while stopping or
    // reaching the limit ends in 503.
    changed_.wait_for(lock, kStallLimit,
                      [&] { return stopped_ || settings_.fault != ReleaseFault::StalledBody; });
    if (stopped_ || settings_.fault == ReleaseFault::StalledBody) return WebResponse::text(503, "stalled\n");
  }
  const std::string body(reinterpret_cast<const char*>(settings_.executable.data()), settings_.executable.size());
  HttpHeaders headers;
  headers.set("Content-Type", "application/octet-stream");
  const std::string_view range = request.header("Range");
  // A range that starts at byte 0 counts as the first: under WholeFileLater bytes=0-499 is still
  // honoured, while bytes=500-999 gets the whole file. A request without a range does not count as
  // later.
  const bool later = !range.empty() && !range.starts_with("bytes=0-");
  if (settings_.fault == ReleaseFault::WholeFile || (settings_.fault == ReleaseFault::WholeFileLater && later)) {
    return WebResponse::text(200, body, "application/octet-stream");
  }

  HttpHeaders requestHeaders;
  if (!range.empty()) requestHeaders.set("Range", std::string(range));
  HttpResourceInfo info;
  info.size = body.size();
  const HttpRangeDecision decision = evaluateRangeRequest(request.method, requestHeaders, info);
  for (const auto& [name, value] : decision.headers) headers.set(name, value);
  const std::string part = body.substr(decision.offset, decision.length);
  // Halves the selected range, not the file: a 200-byte range sends 100 bytes under its full
  // announced length. A length of 0 or 1 is answered normally, since half of it would leave
  // nothing to send.
  if (settings_.fault == ReleaseFault::TruncatedBody && decision.length > 1) {
    return cutBody(decision.status, std::move(headers), part.substr(0, part.size() / 2), part.size());
  }
  WebResponse response;
  response.status = decision.status;
  response.headers = std::move(headers);
  response.body = part;
  return response;
}

}  // namespace mervik::devserver
