/*
 * Lets one device of a user fetch a file from another by holding its request open while the others
 * are asked. lookup() opens or rejoins a Want, has the chat send it out, and waits on cv_;
 * upload() and answer() change that Want under mu_ and wake the waiter. A Want outlives a 202
 * answer, so the next poll picks it up, until it is settled, expires or is reset.
 */
#include "devserver/files/copy_exchange.hpp"

#include <boost/json.hpp>

#include "devserver/json_util.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

WebResponse refusal(int status, std::string_view text) { return WebResponse::text(status, std::string(text) + "\n"); }

json::object fileJson(const AttachedFile& f) {
  json::object o;
  if (!f.sha256.empty()) o["sha256"] = f.sha256;
  o["kind"] = f.kind;
  o["id"] = f.id;
  o["name"] = f.name;
  o["size"] = f.size;
  return o;
}

}  // namespace

CopyExchange::CopyExchange(ChatService& chat, Clock& clock) : chat_(chat), clock_(clock) {
  chat_.setCopyAnswerHook([this](const std::string& userId, const std::string& type, const std::string& to,
                                 const std::string& request) { answer(userId, type, to, request); });
}

// The hook holds `this`, so it must be gone from the chat before the exchange is.
CopyExchange::~CopyExchange() { chat_.setCopyAnswerHook({}); }

// A waiting lookup() wakes, finds its request gone or the generation changed, and answers 404.
void CopyExchange::reset() {
  std::lock_guard lock(mu_);
  wants_.clear();
  ++generation_;
  cv_.notify_all();
}

// Needs mu_ held. There is no timer: expired requests go when the next lookup() or upload() comes.
// One opened at 1000000 expires at 1300000 and is dropped from that millisecond on.
void CopyExchange::pruneLocked() {
  const std::int64_t now = clock_.unixMillis();
  std::erase_if(wants_, [now](const auto& entry) { return entry.second.expires <= now; });
}

WebResponse CopyExchange::handle(const FileCaller& caller, const std::string& fileKey, const std::string& rest,
                                 const WebRequest& request) {
  // The same 24-digit form serves both uses: a file id for GET and HEAD, a request id for PUT.
  if (!isLowerHex(rest, 24)) return refusal(404, "not found");
  if (request.method == "GET" || request.method == "HEAD") return lookup(caller, fileKey, rest, request);
  if (request.method == "PUT") return upload(caller, rest, request);
  return refusal(405, "method not allowed");
}

WebResponse CopyExchange::lookup(const FileCaller& caller, const std::string& fileKey, const std::string& fileId,
                                 const WebRequest& request) {
  const std::string room(request.queryValue("room").value_or(""));
  // Asked before mu_ is taken. It limits callers to files the chat shows them, and gives the size
  // and hash that upload() checks against.
  auto file = chat_.visibleAttachment(caller.userId, room, fileId);
  if (!file) return refusal(404, "the chat shows no such file");
  const bool checkOnly = request.method == "HEAD";

  std::string requestId;
  std::optional<json::object> event;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    pruneLocked();
    generation = generation_;
    for (const auto& [id, w] : wants_) {
      // A repeated poll after a 202 joins its open request instead of asking the devices again.
      // GET and HEAD keep separate requests, since they wait for different answers.
      if (w.userId == caller.userId && w.askerKey == fileKey && w.file.id == fileId && w.checkOnly == checkOnly) {
        requestId = id;
        break;
      }
    }
    if (requestId.empty()) {
      Want w;
      do {
        w.request = hexEncode(randomBytes(12));
      } while (wants_.contains(w.request));
      // A random name for the asker, so the event does not carry its file key to the other
      // devices.
      w.to = hexEncode(randomBytes(12));
      w.userId = caller.userId;
      w.askerKey = fileKey;
      w.file = *file;
      w.checkOnly = checkOnly;
      w.expires = clock_.unixMillis() + kCopyRequestMillis;
      requestId = w.request;
      // Built while `w` is still whole, because emplace() below moves it away; it stays empty when
      // an open request was joined.
      event = json::object{{"type", "attachmentCopyWanted"},
                           {"To", w.to},
                           {"Request", w.request},
                           {"Attachment", fileJson(w.file)},
                           {"CheckOnly", checkOnly}};
      wants_.emplace(requestId, std::move(w));
    }
  }
  if (event) {
    // Outside the lock: the chat may call answer() with its own lock held.
    const std::size_t asked = chat_.sendToOtherDevices(caller.userId, fileKey, checkOnly, *event);
    std::lock_guard lock(mu_);
    // Looked up again because the request may have been reset or served while the lock was free.
    if (auto it = wants_.find(requestId); it != wants_.end()) {
      it->second.sent = true;
      it->second.asked = asked;
    }
    cv_.notify_all();
  }

  std::unique_lock lock(mu_);
  auto settled = [&] {
    auto it = wants_.find(requestId);
    if (it == wants_.end() || generation != generation_) return true;
    const Want& w = it->second;
    // `sent` matters: before the count is known, 0 declined of 0 asked would look like a refusal
    // by all. Once it is set, the same 0 of 0 means that no other device was there to ask, and the
    // answer comes at once.
    return w.bytes.has_value() || (checkOnly && w.available) || (w.sent && w.declined >= w.asked);
  };
  cv_.wait_for(lock, checkOnly ? kCheckWait : kCopyWait, settled);
  // The wait releases mu_, so the entry has to be found afresh.
  auto it = wants_.find(requestId);
  if (it == wants_.end() || generation != generation_) return refusal(404, "no device can provide the file");
  Want& w = it->second;
  if (w.bytes && !checkOnly) {
    WebResponse r;
    r.headers.set("Content-Type", "application/octet-stream");
    r.headers.set("Cache-Control", "no-store");
    r.body = std::move(*w.bytes);
    // A copy is handed out once; its bytes leave the map with the request.
    wants_.erase(it);
    return r;
  }
  if (checkOnly && (w.available || w.bytes)) {
    wants_.erase(it);
    return WebResponse::text(200, "");
  }
  // With 3 devices asked, 2 refusals keep the request open and the third ends it.
  if (w.sent && w.declined >= w.asked) {
    wants_.erase(it);
    return refusal(404, "no device can provide the file");
  }
  // No body: a client takes the body of any success as the file's bytes.
  return WebResponse::text(202, "");
}

WebResponse CopyExchange::upload(const FileCaller& caller, const std::string& requestId, const WebRequest& request) {
  const std::string to(request.queryValue("to").value_or(""));
  std::lock_guard lock(mu_);
  pruneLocked();
  auto it = wants_.find(requestId);
  // A wrong user, device or kind of request gets the same answer as an unknown one.
  if (it == wants_.end() || it->second.userId != caller.userId || it->second.to != to || it->second.checkOnly) {
    return refusal(404, "no such copy request");
  }
  Want& w = it->second;
  const bool sizeMatches = static_cast<std::int64_t>(request.body.size()) == w.file.size;
  // The size is compared first, which spares hashing a copy of the wrong length. A file without a
  // known hash is checked by size alone.
  if (!sizeMatches || (!w.file.sha256.empty() && hexEncode(sha256(asBytes(request.body))) != w.file.sha256)) {
    return refusal(400, "the copy does not match the file");
  }
  // The first device's copy serves the request; later ones are not needed.
  if (!w.bytes) w.bytes = request.body;
  cv_.notify_all();
  logf("devserver: a copy of %s for %s arrived", w.file.id.c_str(), w.userId.c_str());
  return jsonResponse(200, json::object{});
}

// May run with the chat's lock held, so it must not call the chat. Any type but
// "attachmentCopyAvailable" counts as a refusal, and "available" alone does not end a GET, which
// waits for the bytes.
void CopyExchange::answer(const std::string& userId, const std::string& type, const std::string& to,
                          const std::string& request) {
  std::lock_guard lock(mu_);
  auto it = wants_.find(request);
  if (it == wants_.end() || it->second.userId != userId || it->second.to != to) return;
  if (type == "attachmentCopyAvailable") {
    it->second.available = true;
  } else {
    ++it->second.declined;
  }
  cv_.notify_all();
}

}  // namespace mervik::devserver
