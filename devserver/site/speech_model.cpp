/*
 * Serves one encoder file over HTTP, with a fault that control() sets and handle() applies to each
 * request. handle() copies the fault under the mutex, reads the file afresh and changes its own
 * copy, so the file on disk stays as it is. A fault change or stop() signals changed_, which wakes
 * requests held by the stall fault.
 */
#include "devserver/site/speech_model.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>

#include "devserver/json_util.hpp"
#include "net/http_ranges.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/unique_fd.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

constexpr std::size_t kLargestEncoder = 512u * 1024 * 1024;
// A held request gives up after this long even if nobody clears the fault.
constexpr auto kLongestHold = std::chrono::minutes(5);

// An unlinked in-memory file holding `bytes`, for a body that announces more than it sends.
std::shared_ptr<const UniqueFd> memoryFile(std::string_view bytes) {
  UniqueFd fd(::memfd_create("speech-model", MFD_CLOEXEC));
  if (!fd.valid()) return nullptr;
  std::size_t written = 0;
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped. On an
  // error the descriptor closes with its owner, and handle() turns the null result into a 500.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n <= 0) return nullptr;
    written += static_cast<std::size_t>(n);
  }
  return std::make_shared<const UniqueFd>(std::move(fd));
}

}  // namespace

SpeechModelRoute::SpeechModelRoute(std::filesystem::path encoder) : encoder_(std::move(encoder)) {}

SpeechModelRoute::~SpeechModelRoute() { stop(); }

void SpeechModelRoute::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

WebResponse SpeechModelRoute::control(const WebRequest& request) {
  if (request.method == "POST") {
    auto body = parseObject(request.body);
    if (!body) return jsonResponse(400, json::object{{"error", "the body must be a JSON object"}});
    const std::string fault = getString(*body, "fault");
    if (fault != "none" && fault != "size" && fault != "digest" && fault != "stall" && fault != "truncate" &&
        fault != "missing") {
      return jsonResponse(400, json::object{{"error", "unknown fault"}});
    }
    {
      std::lock_guard lock(mutex_);
      fault_ = fault;
    }
    changed_.notify_all();
    return jsonResponse(200, json::object{{"fault", fault}});
  }
  // Methods other than POST get the size and digest of the real file, whatever fault is set, which
  // gives a test the values to compare a faulty download with.
  auto bytes = readFileLimited(encoder_, kLargestEncoder);
  if (!bytes) return jsonResponse(404, json::object{{"error", "no encoder"}});
  return jsonResponse(200, json::object{{"size", bytes->size()}, {"sha256", hexEncode(sha256(*bytes))}});
}

WebResponse SpeechModelRoute::handle(const WebRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    WebResponse refused = WebResponse::text(405, "GET or HEAD\n");
    refused.headers.set("Allow", "GET, HEAD");
    return refused;
  }
  std::string fault;
  {
    std::unique_lock lock(mutex_);
    if (fault_ == "stall") {
      // The answer is 503 whether the fault was changed, stop() came or the limit ran out; a
      // client has to ask again to get the model. After stop() the condition holds at once, so no
      // request is held.
      changed_.wait_for(lock, kLongestHold, [&] { return stopping_ || fault_ != "stall"; });
      return WebResponse::text(503, "the model is not offered now\n");
    }
    fault = fault_;
  }
  auto read = readFileLimited(encoder_, kLargestEncoder);
  if (fault == "missing" || !read) return WebResponse::text(404, "not found\n");
  std::string bytes(asText(*read));
  // Both changes come before the size and ETag are taken, so the answer is consistent in itself:
  // 1000 bytes are served as a plain 999-byte file, and a changed byte leads to a tag of its own.
  if (fault == "size") bytes.pop_back();
  if (fault == "digest") bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);

  HttpResourceInfo info;
  info.size = bytes.size();
  info.etag = "\"" + hexEncode(sha256(asBytes(bytes))).substr(0, 16) + "\"";
  HttpRangeDecision decision = evaluateRangeRequest(request.method, request.headers, info);
  WebResponse answer;
  answer.status = decision.status;
  answer.headers = std::move(decision.headers);
  if (decision.status != 200 && decision.status != 206) return answer;
  answer.headers.set("Content-Type", "application/octet-stream");
  std::string_view body = std::string_view(bytes).substr(decision.offset, decision.length);
  // The cut applies to the selected range: a 200-byte range announces 200 bytes and sends 100.
  if (fault == "truncate") {
    // The whole length is announced; half of it is there before the connection is cut.
    auto file = memoryFile(body.substr(0, body.size() / 2));
    if (!file) return WebResponse::text(500, "no memory file\n");
    answer.file = WebFileBody{std::move(file), 0, body.size()};
    return answer;
  }
  answer.body = std::string(body);
  return answer;
}

}  // namespace mervik::devserver
