/*
 * Keeps uploaded files for their recipients until each has acknowledged them, the sender withdraws
 * them or they expire. A request passes screen() on its head and then handle(), which routes it to
 * an operation on the buffer, to the stickers or to the copy exchange. files_ and reserved_ are
 * shared under mu_, the contents lie in the blob store, and a record of each file lets load()
 * restore the map after a restart. Methods ending in Locked need mu_ held. The chat is told of
 * changed buffers after the lock is released.
 */
#include "devserver/files/file_buffer.hpp"

#include <boost/json.hpp>

#include "devserver/json_util.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

constexpr std::string_view kPrefix = "/ws/files/";
// Compared with what follows kPrefix, not with the whole path.
constexpr std::string_view kCopiesPrefix = "copies/";

// An unknown kind gives -1, which screen() and upload() both test for, since 0 would be a limit.
std::int64_t kindLimit(std::string_view kind) {
  if (kind == "document") return kMaxDocumentBytes;
  if (kind == "voice") return kMaxVoiceBytes;
  if (kind == "image") return kMaxImageBytes;
  return -1;
}

// Looks at the signature alone and does not decode the picture. The size tests come first, so no
// byte past the end is read, and the casts are needed because 0xFF in a signed char would compare
// as -1.
bool looksLikeImage(std::string_view b) {
  const bool png = b.size() > 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  const bool jpeg = b.size() > 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
                    static_cast<unsigned char>(b[2]) == 0xFF;
  return png || jpeg;
}

// The first page of an Ogg stream carrying Opus.
bool looksLikeVoice(std::string_view b) { return b.size() >= 47 && b.substr(0, 4) == "OggS" && b.substr(28, 8) == "OpusHead"; }

json::object fileJson(const AttachedFile& f) {
  json::object o;
  if (!f.sha256.empty()) o["sha256"] = f.sha256;
  o["kind"] = f.kind;
  o["id"] = f.id;
  o["name"] = f.name;
  o["size"] = f.size;
  return o;
}

// Writes the record that load() reads back. A member renamed here but not there would come back as
// its default value after a restart.
std::string bufferedJson(const BufferedFile& f) {
  json::array pending;
  for (const auto& id : f.pending) pending.emplace_back(id);
  return serializeJson(json::object{{"file", fileJson(f.file)},
                                    {"sender", f.sender},
                                    {"room", f.room},
                                    {"channelName", f.channelName},
                                    {"roomName", f.roomName},
                                    {"direct", f.direct},
                                    {"pending", std::move(pending)},
                                    {"expires", f.expires}});
}

WebResponse refusal(int status, std::string_view text) { return WebResponse::text(status, std::string(text) + "\n"); }

}  // namespace

bool validFileName(std::string_view name) {
  // The limit counts bytes, not characters: 127 two-byte letters make 254 bytes and pass, 128 make
  // 256 and do not.
  if (name.size() >= 256) return false;
  auto length = utf8Length(name);
  if (!length) return false;
  // A name of nothing but blanks is refused, and so are the two names that stand for directories.
  const std::string t = trimmed(name);
  if (t.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Path separators, the colon and control characters would give the name a meaning beyond a
    // plain file name on some system.
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
    // In UTF-8 the control characters U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F. The
    // no-break space, 0xC2 0xA0, lies just above and passes.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// The chat keeps a callback into stickers_, which is why the destructor takes the hook back and
// why the chat must outlive this object.
FileBuffer::FileBuffer(ChatService& chat, RecordStore& store, BlobStore& blobs, Clock& clock)
    : chat_(chat), store_(store), blobs_(blobs), clock_(clock), copies_(chat, clock), stickers_(chat) {
  chat_.setStickerAccessHook([this](const std::string& userId, const std::set<std::string>& friends,
                                    const std::string& stickerId, const std::string& packId) {
    return stickers_.mayUse(userId, friends, stickerId, packId);
  });
}

FileBuffer::~FileBuffer() { chat_.setStickerAccessHook({}); }

Result<void> FileBuffer::load() {
  auto records = store_.load("file");
  if (!records) return fail(records.error());
  std::lock_guard lock(mu_);
  for (const auto& r : *records) {
    auto o = parseObject(r.json);
    // A record that cannot be read is skipped, so one bad entry does not stop the server from
    // starting.
    if (!o) continue;
    BufferedFile f;
    if (auto it = o->find("file"); it != o->end() && it->value().is_object()) {
      const auto& file = it->value().get_object();
      // The values are matched by position, so their order must follow the fields of AttachedFile.
      f.file = {getString(file, "id"), getString(file, "name"), getString(file, "kind"), getString(file, "sha256"),
                getInt(file, "size").value_or(0)};
    }
    f.sender = getString(*o, "sender");
    f.room = getString(*o, "room");
    f.channelName = getString(*o, "channelName");
    f.roomName = getString(*o, "roomName");
    f.direct = getBool(*o, "direct").value_or(false);
    for (auto& id : getStrings(*o, "pending").value_or(std::vector<std::string>{})) f.pending.insert(std::move(id));
    // A missing time becomes 0, which makes the file count as expired.
    f.expires = getInt(*o, "expires").value_or(0);
    if (f.file.id.empty() || f.sender.empty()) continue;
    files_[f.file.id] = std::move(f);
  }
  return {};
}

// Leaves the file records in the store; the caller has to clear them too, as DevServer's reset
// does, or the next load() would bring the files back without contents.
void FileBuffer::reset() {
  std::lock_guard lock(mu_);
  files_.clear();
  reserved_.clear();
  blobs_.clear();
  copies_.reset();
  stickers_.reset();
}

// A failed write is logged and no more: the map stays in force for this run, and the stored record
// lags behind it.
void FileBuffer::saveLocked(const BufferedFile& f) {
  if (auto r = store_.apply({{"file", f.file.id, bufferedJson(f)}}); !r) {
    logf("devserver: saving a file record failed: %s", r.error().text().c_str());
  }
}

// `id` must not refer to the key inside files_, since the erase would destroy it before the two
// later uses. References to the entry itself are dead afterwards as well.
void FileBuffer::dropLocked(const std::string& id) {
  files_.erase(id);
  blobs_.remove(id);
  if (auto r = store_.apply({{"file", id, std::nullopt}}); !r) {
    logf("devserver: removing a file record failed: %s", r.error().text().c_str());
  }
}

// Collects the ids first, because dropLocked() erases from the map being walked and needs an id
// that outlives the entry. Senders and waiting recipients are gathered in `notify` for the caller
// to inform once the lock is free.
void FileBuffer::expireLocked(std::set<std::string>& notify) {
  const std::int64_t now = clock_.unixMillis();
  std::vector<std::string> expired;
  for (const auto& [id, f] : files_) {
    if (f.expires <= now) expired.push_back(id);
  }
  for (const auto& id : expired) {
    const BufferedFile& f = files_.at(id);
    notify.insert(f.sender);
    notify.insert(f.pending.begin(), f.pending.end());
    dropLocked(id);
  }
}

// Counts against the sender, not the recipients. Uploads still being written count through
// reserved_: files of 3 MB and 2 MB in the buffer and 4 MB under way make 9 MB.
std::int64_t FileBuffer::usedLocked(const std::string& userId) const {
  std::int64_t used = 0;
  for (const auto& [id, f] : files_) {
    if (f.sender == userId) used += f.file.size;
  }
  if (auto it = reserved_.find(userId); it != reserved_.end()) used += it->second;
  return used;
}

std::int64_t FileBuffer::used(const std::string& userId) const {
  std::lock_guard lock(mu_);
  return usedLocked(userId);
}

RequestScreen FileBuffer::screen(const WebRequest& head) {
  RequestScreen screen;
  // The starting point is no body at all; the branches below raise the limit for the requests that
  // carry one.
  screen.bodyLimit = 0;
  auto caller = chat_.fileCaller(head.header("X-Mervik-Transfer"));
  if (!caller) {
    screen.answer = refusal(401, "the file key is missing or no longer valid");
    return screen;
  }
  // substr() would throw for a path shorter than the prefix, so callers must have matched the
  // prefix already, as DevServer's screen() does.
  const std::string_view rest = std::string_view(head.path).substr(kPrefix.size());
  if (head.method == "PUT" && rest.starts_with(kCopiesPrefix)) {
    screen.bodyLimit = static_cast<std::size_t>(kMaxDocumentBytes);
    return screen;
  }
  if (StickerStore::owns(rest)) {
    // Room for a refusal that names the sticker limit rather than a cut connection.
    screen.bodyLimit = 4 * kMaxStickerBytes;
    return screen;
  }
  if (head.method == "PATCH" && rest == kSteamPath) {
    screen.bodyLimit = kSteamBodyLimit;
    return screen;
  }
  // From here on the request is a new upload: a POST to the bare prefix.
  if (head.method != "POST" || !rest.empty()) return screen;
  const std::int64_t limit = kindLimit(head.queryValue("kind").value_or(""));
  if (limit < 0) {
    screen.answer = refusal(400, "kind must be document, image or voice");
    return screen;
  }
  const std::string_view declared = head.header("Content-Length");
  // A declared length allows a refusal before the body is sent. Without one the body limit below
  // still holds, and upload() checks the real size again.
  if (!declared.empty()) {
    const std::int64_t length = std::atoll(std::string(declared).c_str());
    if (length > limit) {
      screen.answer = refusal(413, "the file is larger than its kind allows");
      return screen;
    }
    if (used(caller->userId) + length > chat_.bufferLimit(caller->userId)) {
      screen.answer = refusal(507, "the file buffer has no room for this file");
      return screen;
    }
  }
  screen.bodyLimit = static_cast<std::size_t>(limit);
  return screen;
}

WebResponse FileBuffer::handle(const WebRequest& request) {
  // Checked again although screen() did so, because the key may have lost its validity while the
  // body arrived.
  auto caller = chat_.fileCaller(request.header("X-Mervik-Transfer"));
  if (!caller) return refusal(401, "the file key is missing or no longer valid");
  // min() keeps substr() from throwing on a path shorter than the prefix.
  const std::string rest = request.path.substr(std::min(request.path.size(), kPrefix.size()));
  if (rest.empty()) {
    if (request.method == "GET" || request.method == "HEAD") return listing(*caller, request);
    if (request.method == "POST") return upload(*caller, request);
    return refusal(405, "method not allowed");
  }
  if (StickerStore::owns(rest)) return stickers_.handle(*caller, rest, request);
  if (rest.starts_with(kCopiesPrefix)) {
    return copies_.handle(*caller, std::string(request.header("X-Mervik-Transfer")), rest.substr(kCopiesPrefix.size()),
                          request);
  }
  if (rest == kSteamPath) return steam(*caller, request);
  // The named routes come first; what remains must have the form of the ids upload() makes, so
  // nothing else reaches the blob store as a name.
  if (!isLowerHex(rest, 24)) return refusal(404, "not found");
  if (request.method == "GET" || request.method == "HEAD") return download(*caller, rest);
  if (request.method == "POST") return acknowledge(*caller, rest);
  if (request.method == "DELETE") return withdraw(*caller, rest);
  return refusal(405, "method not allowed");
}

WebResponse FileBuffer::listing(const FileCaller& caller, const WebRequest& request) {
  const bool includeManual = request.queryValue("includeManual").value_or("") == "1";
  std::set<std::string> notify;
  json::object body;
  {
    std::lock_guard lock(mu_);
    // Expired files go first, so neither the lists nor the used bytes still contain them.
    expireLocked(notify);
    json::array incoming;
    json::array outgoing;
    for (const auto& [id, f] : files_) {
      // A file above kManualDownloadBytes is left out unless the client asks for such files; one
      // of exactly that size is listed.
      if (f.pending.contains(caller.userId) && (includeManual || f.file.size <= kManualDownloadBytes)) {
        incoming.push_back(fileJson(f.file));
      }
      if (f.sender == caller.userId) {
        json::object o = fileJson(f.file);
        // The recipients who have not acknowledged the file yet.
        o["remaining"] = f.pending.size();
        o["expires"] = f.expires;
        o["roomId"] = f.room;
        if (!f.channelName.empty()) o["channelName"] = f.channelName;
        if (!f.roomName.empty()) o["roomName"] = f.roomName;
        if (f.direct) o["direct"] = true;
        outgoing.push_back(std::move(o));
      }
    }
    body["used"] = usedLocked(caller.userId);
    body["limit"] = chat_.bufferLimit(caller.userId);
    body["incoming"] = std::move(incoming);
    body["outgoing"] = std::move(outgoing);
  }
  if (auto stickers = stickers_.listing(caller.userId); !stickers.empty()) body["stickers"] = std::move(stickers);
  // The caller needs no notice, as this answer already shows the new state.
  notify.erase(caller.userId);
  if (!notify.empty()) chat_.filesChanged(notify);
  return jsonResponse(200, body);
}

// Reserves room, writes the contents, enters the file and then posts the message. The checks on
// kind and size repeat those of screen(), which saw just the head, and the content checks need the
// body.
WebResponse FileBuffer::upload(const FileCaller& caller, const WebRequest& request) {
  const std::string room(request.queryValue("room").value_or(""));
  const std::string name(request.queryValue("name").value_or(""));
  const std::string kind(request.queryValue("kind").value_or(""));
  const std::string tag(request.queryValue("clientTag").value_or(""));
  const std::string replyTo(request.queryValue("replyTo").value_or(""));
  const auto size = static_cast<std::int64_t>(request.body.size());
  const std::int64_t limit = kindLimit(kind);
  if (limit < 0) return refusal(400, "kind must be document, image or voice");
  if (!validFileName(name)) return refusal(400, "the file name is not valid");
  if (!tag.empty() && !isLowerHex(tag, 24)) return refusal(400, "clientTag must be 24 lower-case hexadecimal digits");
  if (size > limit) return refusal(413, "the file is larger than its kind allows");
  if (kind == "image" && !looksLikeImage(request.body)) return refusal(400, "an image must be PNG or JPEG");
  if (kind == "voice" && !looksLikeVoice(request.body)) return refusal(400, "a voice message must be Ogg Opus");

  UploadTarget target;
  if (auto refused = chat_.uploadTarget(caller.userId, room, replyTo, target)) return refusal(refused->status, refused->text);
  const std::int64_t bufferLimit = chat_.bufferLimit(caller.userId);

  AttachedFile file;
  file.kind = kind;
  file.name = name;
  file.size = size;
  file.sha256 = hexEncode(sha256(asBytes(request.body)));
  {
    std::lock_guard lock(mu_);
    // The check and the reservation share one lock, so two uploads cannot both take the last room.
    // With a limit of 100 and 70 used, the first upload of 20 raises the count to 90, and a second
    // of 20 would make 110 and gets 507.
    if (usedLocked(caller.userId) + size > bufferLimit) return refusal(507, "the file buffer has no room for this file");
    do {
      file.id = hexEncode(randomBytes(12));
    } while (files_.contains(file.id));
    reserved_[caller.userId] += size;
  }
  // The contents are written outside the lock: large files take a moment.
  auto stored = target.recipients.empty() ? Result<void>() : blobs_.put(file.id, request.body);
  std::set<std::string> notify(target.recipients.begin(), target.recipients.end());
  {
    std::lock_guard lock(mu_);
    // The reservation ends under the same lock in which the file enters files_, so the size is
    // counted neither twice nor not at all. It is given back before the failure check, so a failed
    // write frees the room too.
    if ((reserved_[caller.userId] -= size) <= 0) reserved_.erase(caller.userId);
    if (!stored) {
      logf("devserver: storing an upload failed: %s", stored.error().text().c_str());
      return refusal(500, "the file could not be stored");
    }
    if (!target.recipients.empty()) {
      BufferedFile f;
      f.file = file;
      f.sender = caller.userId;
      f.room = room;
      f.channelName = target.channelName;
      f.roomName = target.roomName;
      f.direct = target.direct;
      f.pending = notify;
      f.expires = clock_.unixMillis() + kBufferedMillis;
      // Saved before the move below empties `f`.
      saveLocked(f);
      files_[file.id] = std::move(f);
    }
  }
  // Posted after the file is in the buffer, so a recipient who reacts at once can already download
  // it.
  chat_.postAttachment(caller.userId, room, file, tag, replyTo);
  notify.insert(caller.userId);
  chat_.filesChanged(notify);
  logf("devserver: %s uploaded %s (%lld bytes) to %s", caller.userId.c_str(), file.id.c_str(),
       static_cast<long long>(size), room.c_str());
  return jsonResponse(200, fileJson(file));
}

WebResponse FileBuffer::download(const FileCaller& caller, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(id);
    // Expired files stay in the map until a listing removes them, so the time is tested here as
    // well. The sender is not among `pending` unless the chat named them a recipient.
    if (it == files_.end() || !it->second.pending.contains(caller.userId) || it->second.expires <= clock_.unixMillis()) {
      return refusal(404, "the file is not in your buffer");
    }
  }
  // Read without the lock, so the file may have been dropped in between; that gives the same 404.
  // A download leaves the file in place, and acknowledge() is what ends it for a recipient.
  auto content = blobs_.get(id);
  if (!content) return refusal(404, "the file is not in your buffer");
  WebResponse r;
  r.headers.set("Content-Type", "application/octet-stream");
  r.headers.set("Cache-Control", "no-store");
  r.body = std::move(*content);
  return r;
}

WebResponse FileBuffer::acknowledge(const FileCaller& caller, const std::string& id) {
  std::string sender;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(id);
    // erase() returns 0 for a caller who is not waiting for the file, so a second acknowledgement
    // gets 404.
    if (it == files_.end() || !it->second.pending.erase(caller.userId)) return refusal(404, "the file is not in your buffer");
    // Copied out because dropLocked() below may destroy the entry.
    sender = it->second.sender;
    // The last acknowledgement removes the file; with three recipients, the first two just save
    // the shorter list.
    if (it->second.pending.empty()) {
      dropLocked(id);
    } else {
      saveLocked(it->second);
    }
  }
  chat_.filesChanged({sender, caller.userId});
  return jsonResponse(200, json::object{});
}

WebResponse FileBuffer::withdraw(const FileCaller& caller, const std::string& id) {
  std::set<std::string> notify{caller.userId};
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(id);
    if (it == files_.end() || it->second.sender != caller.userId) return refusal(404, "no such file of yours in the buffer");
    // The waiting recipients are noted before the drop, which destroys the set they are read from.
    notify.insert(it->second.pending.begin(), it->second.pending.end());
    dropLocked(id);
  }
  chat_.filesChanged(notify);
  return jsonResponse(200, json::object{});
}

}  // namespace mervik::devserver
