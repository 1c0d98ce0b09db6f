/*
 * Answers HTTP requests from in-memory state that tests fill and inspect through the public
 * methods. Each request reaches handle(), which checks path and key, then picks the action from
 * the method and from whether an id follows the buffer path. Listed files live in incoming_, while
 * contents_ holds the bytes of incoming and uploaded files alike, so one download branch serves
 * both. The setters change how later requests are answered, and mu_ guards all this state between
 * the test's thread and the server's.
 */
#include "support/fake_file_server.hpp"

#include <openssl/sha.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <cstdio>
#include <thread>

namespace mervik::test {
namespace {

// Returns -1 for a character that isn't a hex digit, which percentDecode() uses to tell a real
// escape from a plain percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: "a+b%21" becomes "a b!". A malformed or cut-off escape is kept as it
// stands, so "100%" and "%4" come out unchanged.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before decoding, so an escaped separator stays inside its value: "name=a%26b&kind=x"
// gives name "a&b" and kind "x". A repeated key keeps its last value, and a key without "=" gets
// an empty one.
std::map<std::string, std::string> decodeQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    out[percentDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  char hex[3];
  for (unsigned char c : digest) {
    // Two digits for each byte keep leading zeros, so the result is always 64 characters long. The
    // third place in the buffer is for the terminating NUL.
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

FakeHttpReply json(int status, const boost::json::value& value) {
  return FakeHttpReply::text(status, boost::json::serialize(value), "application/json");
}

}  // namespace

// The handler captures this, so the object has to stay at its address while the server runs.
FakeFileServer::FakeFileServer(std::string key) : key_(std::move(key)) {
  http_.setFallback([this](const RecordedRequest& request) { return handle(request); });
}

std::string FakeFileServer::chatUrl() const { return "ws://127.0.0.1:" + std::to_string(http_.port()) + "/chat"; }

// The size override changes only what the listing says; a download still sends the whole content.
void FakeFileServer::addIncoming(File file, std::string content, std::optional<std::int64_t> size) {
  std::lock_guard lock(mu_);
  file.Size = size.value_or(static_cast<std::int64_t>(content.size()));
  // Copies the content and reads the ID before the next line moves both away.
  contents_[file.ID] = content;
  incoming_.push_back(Stored{std::move(file), std::move(content)});
}

std::vector<File> FakeFileServer::incoming() const {
  std::lock_guard lock(mu_);
  std::vector<File> out;
  for (const auto& stored : incoming_) out.push_back(stored.file);
  return out;
}

std::vector<std::string> FakeFileServer::acknowledged() const {
  std::lock_guard lock(mu_);
  return acknowledged_;
}

std::vector<std::string> FakeFileServer::withdrawn() const {
  std::lock_guard lock(mu_);
  return withdrawn_;
}

std::vector<FakeFileServer::Upload> FakeFileServer::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

void FakeFileServer::setUploadStatus(std::optional<int> status, std::string body) {
  std::lock_guard lock(mu_);
  uploadStatus_ = status;
  uploadBody_ = std::move(body);
}

void FakeFileServer::setUploadReplyEdit(std::function<void(File&)> edit) {
  std::lock_guard lock(mu_);
  uploadEdit_ = std::move(edit);
}

// Affects only uploads that are stored; a refusal set by setUploadStatus() returns before the
// delay is applied.
void FakeFileServer::setUploadDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  uploadDelay_ = delay;
}

void FakeFileServer::setBufferStatus(std::optional<int> status) {
  std::lock_guard lock(mu_);
  bufferStatus_ = status;
}

// Zero bytes is a stall too, with none of the body sent; only nullopt lifts it. The id needn't be
// known yet.
void FakeFileServer::stallDownload(const std::string& id, std::optional<std::size_t> bytes) {
  std::lock_guard lock(mu_);
  if (bytes) stalled_[id] = *bytes;
  else stalled_.erase(id);
}

std::size_t FakeFileServer::countRequests(const std::string& method, const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : http_.requests()) n += r.method == method && r.path == path ? 1 : 0;
  return n;
}

// Counts from the server's start, not from this call, and is satisfied by more than `count`. The
// check comes before the deadline test, so even a zero timeout looks once.
bool FakeFileServer::waitForRequests(const std::string& method, const std::string& path, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (countRequests(method, path) >= count) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FakeHttpReply FakeFileServer::handle(const RecordedRequest& request) {
  const std::string_view prefix = kBufferPath;
  if (request.path.substr(0, prefix.size()) != prefix) return FakeHttpReply::text(404, "no such route");
  // A missing header counts as an empty key. key_ is const, so it can be read before the lock is
  // taken.
  if (request.headers.get("X-Mervik-Transfer").value_or("") != key_) return FakeHttpReply::text(401, "no file key");
  const std::string id = request.path.substr(prefix.size());

  std::lock_guard lock(mu_);
  if (id.empty() && request.method == "GET") {
    if (bufferStatus_) return FakeHttpReply::text(*bufferStatus_, "buffer unavailable");
    boost::json::array incoming;
    for (const auto& stored : incoming_) incoming.push_back(stored.file.toJson());
    // The used space and the outgoing list are fixed, whatever has been uploaded.
    return json(200, boost::json::object{{"used", 0}, {"limit", 1 << 30}, {"incoming", incoming}, {"outgoing", boost::json::array{}}});
  }
  if (id.empty() && request.method == "POST") {
    Upload upload{decodeQuery(request.query), request.body, ""};
    if (uploadStatus_) {
      // A refused upload is still recorded, with an empty id, but its content isn't stored and no
      // identifier is used up.
      uploads_.push_back(upload);
      return FakeHttpReply::text(*uploadStatus_, uploadBody_);
    }
    char hex[32];
    // Pads to 24 hex digits: the first upload gets "000000000000000000abc001", the next one ends
    // in 2.
    std::snprintf(hex, sizeof hex, "%024llx", static_cast<unsigned long long>(0xabc000 + nextId_++));
    File stored;
    stored.SHA256 = sha256Hex(request.body);
    // Indexing adds a missing key with an empty value, so the recorded query then contains it as
    // well.
    stored.Kind = upload.query["kind"];
    stored.ID = hex;
    stored.Name = upload.query["name"];
    stored.Size = static_cast<std::int64_t>(request.body.size());
    // Runs with mu_ held, so the callback must not call this object's locking methods. Its changes
    // come before the ID is used below: an edited ID is also the one the content is stored under.
    if (uploadEdit_) uploadEdit_(stored);
    upload.id = stored.ID;
    contents_[stored.ID] = request.body;
    uploads_.push_back(upload);
    auto reply = json(200, stored.toJson());
    // The delay travels with the reply instead of being slept here, where mu_ is held.
    reply.delay = uploadDelay_;
    return reply;
  }
  if (id.empty()) return FakeHttpReply::text(405, "method not allowed");

  if (request.method == "GET") {
    auto content = contents_.find(id);
    if (content == contents_.end()) return FakeHttpReply::text(404, "gone");
    FakeHttpReply reply;
    reply.body = content->second;
    reply.headers.add("Content-Type", "application/octet-stream");
    if (auto stall = stalled_.find(id); stall != stalled_.end()) {
      // The stall applies to this reply only; the stored content stays whole for later downloads.
      reply.sendOnlyBodyBytes = stall->second;
      reply.stallInsteadOfClose = true;
    }
    return reply;
  }
  if (request.method == "POST") {
    // Acknowledging takes the file off the list but leaves its content downloadable. A second
    // acknowledgement of the same id finds nothing and gets 404.
    auto listed = std::find_if(incoming_.begin(), incoming_.end(), [&](const Stored& s) { return s.file.ID == id; });
    if (listed == incoming_.end()) return FakeHttpReply::text(404, "gone");
    incoming_.erase(listed);
    acknowledged_.push_back(id);
    return FakeHttpReply::text(200, "");
  }
  if (request.method == "DELETE") {
    // Recorded before the lookup, so withdrawn() also shows ids that were unknown or already gone.
    withdrawn_.push_back(id);
    return contents_.erase(id) > 0 ? FakeHttpReply::text(200, "") : FakeHttpReply::text(404, "gone");
  }
  return FakeHttpReply::text(405, "method not allowed");
}

}  // namespace mervik::test
