/*
 * Answers the sticker requests of the file buffer and keeps stickers and packs in two maps guarded
 * by one mutex. A request enters through handle, which picks a handler by path and method; a
 * sticker points to its pack by id, and a pack holds no list of its stickers, so membership is
 * found by scanning. Handlers that need friends or a message ask the chat first, then lock, check
 * and change the maps, and send change notices after unlocking. Helpers ending in Locked expect
 * the caller to hold the mutex already.
 */
#include "devserver/files/sticker_store.hpp"

#include <boost/json.hpp>

#include "devserver/files/file_buffer.hpp"
#include "devserver/json_util.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

// The slash is part of each prefix, so a bare "stickers" is not owned. Neither prefix begins the
// other, so they can be tested in either order.
constexpr std::string_view kStickers = "stickers/";
constexpr std::string_view kPacks = "sticker-packs/";
// Checked when a new sticker is uploaded; a replacement leaves the count as it was and skips the
// check.
constexpr std::size_t kMaxStickersPerUser = 500;
constexpr std::size_t kMaxPackUrls = 200;
constexpr std::size_t kMaxUrlBytes = 2048;

WebResponse refusal(int status, std::string_view text) { return WebResponse::text(status, std::string(text) + "\n"); }

// The picture types a sticker may have, sniffed; "" for anything else.
std::string imageType(std::string_view b) {
  // The leading bytes decide, not the file name or a header sent by the client. upload refuses an
  // empty result, and image calls this again on the stored bytes to get the Content-Type.
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.size() > 3 && b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  return "";
}

// Accepts https links of 1 to 2048 bytes without spaces or control characters.
bool validLink(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrlBytes || !url.starts_with("https://")) return false;
  for (char c : url) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xD0 would be negative there,
    // compare below 0x20 and get a valid link refused.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Length in characters, not bytes, so a Cyrillic title may use all 64 places although it takes 128
// bytes. Text without a valid length gives npos, which callers must test for.
std::size_t characters(std::string_view text) {
  auto length = utf8Length(text);
  return length ? *length : std::string_view::npos;
}

}  // namespace

bool StickerStore::owns(std::string_view rest) { return rest.starts_with(kStickers) || rest.starts_with(kPacks); }

// Empties both maps under one lock, so no reader finds stickers without their packs in between. No
// change notice is sent.
void StickerStore::reset() {
  std::lock_guard lock(mu_);
  stickers_.clear();
  packs_.clear();
}

// Twelve random bytes become 24 hex digits, the length handle demands of a sticker id. Both maps
// are checked, so a sticker and a pack never share an id. The caller must keep the mutex until the
// entry is inserted, or the id could be taken meanwhile.
std::string StickerStore::newIdLocked() const {
  std::string id;
  do {
    id = hexEncode(randomBytes(12));
  } while (stickers_.contains(id) || packs_.contains(id));
  return id;
}

// Expects a path that owns() accepted: whatever is not under the pack prefix is taken to start
// with "stickers/", and substr throws if the path is shorter than that.
WebResponse StickerStore::handle(const FileCaller& caller, std::string_view rest, const WebRequest& request) {
  if (rest.starts_with(kPacks)) {
    if (rest != kPacks) return refusal(404, "not found");
    if (request.method == "GET") return packs(caller, request);
    if (request.method == "POST") return edit(caller, request);
    return refusal(405, "method not allowed");
  }
  const std::string id(rest.substr(kStickers.size()));
  // The bare "stickers/" is the upload target for new and replacing pictures; anything after the
  // slash must be a sticker id.
  if (id.empty()) {
    if (request.method == "POST" || request.method == "PUT") return upload(caller, request);
    return refusal(405, "method not allowed");
  }
  if (!isLowerHex(id, 24)) return refusal(404, "not found");
  if (request.method == "GET" || request.method == "HEAD") return image(caller, id, request);
  if (request.method == "DELETE") return remove(caller, id);
  return refusal(405, "method not allowed");
}

json::array StickerStore::listing(const std::string& userId) const {
  std::lock_guard lock(mu_);
  json::array out;
  // The map is ordered by id and ids are random, so the list order says nothing about upload time.
  for (const auto& [id, s] : stickers_) {
    if (s.owner == userId) out.push_back(stickerJsonLocked(s));
  }
  return out;
}

// The record carries no owner and no picture bytes, only their hash and size. packId is left out
// for a sticker that belongs to no pack.
json::object StickerStore::stickerJsonLocked(const Sticker& s) const {
  json::object o;
  o["sha256"] = s.sha256;
  o["kind"] = "sticker";
  o["id"] = s.id;
  o["name"] = s.name;
  o["size"] = s.content.size();
  if (!s.packId.empty()) o["packId"] = s.packId;
  return o;
}

// `friends` are the viewer's friends, not the owner's. Publishing therefore opens a pack to the
// owner's friends, while an entry in sharedWith counts without looking at friendship again.
bool StickerStore::seesLocked(const std::string& userId, const Pack& pack, const std::set<std::string>& friends) const {
  return pack.owner == userId || pack.sharedWith.contains(userId) || (pack.published && friends.contains(pack.owner));
}

bool StickerStore::keepsLocked(const std::string& userId, const Pack& pack, const std::set<std::string>& friends) const {
  return pack.importedBy.contains(userId) || seesLocked(userId, pack, friends);
}

// The result depends on the viewer: sharedWith goes to the owner alone, and "imported" is set only
// for someone else's pack. Flags are added when true and otherwise left out, so a reader must take
// a missing one as false.
json::object StickerStore::packJsonLocked(const std::string& userId, const Pack& pack,
                                          const std::set<std::string>& friends) const {
  json::object o;
  o["id"] = pack.id;
  o["title"] = pack.title;
  if (!pack.urls.empty()) o["urls"] = json::value_from(pack.urls);
  json::array files;
  for (const auto& [id, s] : stickers_) {
    if (s.packId == pack.id) files.push_back(stickerJsonLocked(s));
  }
  // A pack with neither stickers nor links gets no "preview" member at all.
  if (!files.empty() || !pack.urls.empty()) {
    json::object preview;
    if (!files.empty()) preview["files"] = std::move(files);
    if (!pack.urls.empty()) preview["urls"] = json::value_from(pack.urls);
    o["preview"] = std::move(preview);
  }
  if (pack.published) o["public"] = true;
  const bool mine = pack.owner == userId;
  if (mine && !pack.sharedWith.empty()) o["sharedWith"] = json::value_from(pack.sharedWith);
  if (!mine && pack.importedBy.contains(userId)) o["imported"] = true;
  // An imported pack is refreshed from its original only while the importer still sees it.
  if (mine || (pack.importedBy.contains(userId) && seesLocked(userId, pack, friends))) o["canUpdate"] = true;
  return o;
}

// Importers are included even when they no longer see the pack, because it stays in their list.
// The set merges people who qualify in several ways, so each gets one entry.
std::set<std::string> StickerStore::audienceLocked(const Pack& pack, const std::set<std::string>& ownerFriends) const {
  std::set<std::string> out{pack.owner};
  out.insert(pack.sharedWith.begin(), pack.sharedWith.end());
  out.insert(pack.importedBy.begin(), pack.importedBy.end());
  if (pack.published) out.insert(ownerFriends.begin(), ownerFriends.end());
  return out;
}

bool StickerStore::mayUse(const std::string& userId, const std::set<std::string>& friends, const std::string& stickerId,
                          const std::string& packId) const {
  std::lock_guard lock(mu_);
  auto it = stickers_.find(stickerId);
  // A given pack id must match the sticker's own pack, even for the sticker's owner.
  if (it == stickers_.end() || (!packId.empty() && packId != it->second.packId)) return false;
  if (it->second.owner == userId) return true;
  // A sticker outside a pack has an empty packId, which matches no pack, so nobody but its owner
  // may use it.
  auto pack = packs_.find(it->second.packId);
  return pack != packs_.end() && keepsLocked(userId, pack->second, friends);
}

// Stores a new sticker (POST) or swaps one for another (PUT with "replace"). The checks on the
// request itself come before the lock; those that depend on stored data run under it.
WebResponse StickerStore::upload(const FileCaller& caller, const WebRequest& request) {
  const std::string name(request.queryValue("name").value_or(""));
  const std::string pack(request.queryValue("pack").value_or(""));
  const auto replaceParam = request.queryValue("replace");
  const bool replacing = request.method == "PUT";
  if (replacing != replaceParam.has_value()) return refusal(400, "replace goes with PUT, and only there");
  if (!validFileName(name)) return refusal(400, "the sticker name is not valid");
  if (request.body.size() > kMaxStickerBytes) return refusal(413, "a sticker takes at most 30720 bytes");
  if (imageType(request.body).empty()) return refusal(400, "a sticker must be GIF, PNG or JPEG");
  const auto friends = chat_.friendsOf(caller.userId);
  std::set<std::string> audience{caller.userId};
  json::object stored;
  {
    std::lock_guard lock(mu_);
    if (!pack.empty()) {
      auto it = packs_.find(pack);
      if (it == packs_.end() || it->second.owner != caller.userId) return refusal(404, "Стикерпак не найден");
      std::size_t inPack = 0;
      // The sticker being replaced is not counted. In a full pack of 120, replacing one of its own
      // stickers counts 119 and passes, while bringing one in from elsewhere counts 120 and is
      // refused.
      for (const auto& [id, s] : stickers_) inPack += s.packId == pack && (!replaceParam || id != *replaceParam);
      if (inPack >= kMaxStickersPerPack) return refusal(409, "В стикерпаке уже 120 стикеров");
      const auto more = audienceLocked(it->second, friends);
      audience.insert(more.begin(), more.end());
    }
    if (replaceParam) {
      auto old = stickers_.find(std::string(*replaceParam));
      if (old == stickers_.end() || old->second.owner != caller.userId) {
        return refusal(409, "the sticker to replace is gone");
      }
      // The old sticker may sit in a different pack from the new one, so the people who see that
      // pack are told as well.
      if (auto was = packs_.find(old->second.packId); was != packs_.end()) {
        const auto more = audienceLocked(was->second, friends);
        audience.insert(more.begin(), more.end());
      }
      // Nothing is erased until every check has passed, so a refused replacement leaves the old
      // sticker in place. The mutex is held until the new one is stored, so no other request sees
      // the gap.
      stickers_.erase(old);
    } else {
      std::size_t owned = 0;
      for (const auto& [id, s] : stickers_) owned += s.owner == caller.userId;
      if (owned >= kMaxStickersPerUser) return refusal(507, "no room for more stickers");
    }
    // A replacement is a new picture, so it gets a new identifier: copies cached under the
    // old one stay what they were.
    Sticker s{newIdLocked(), caller.userId, name, pack, hexEncode(sha256(asBytes(request.body))), request.body};
    // The answer is built before the move below, which leaves `s` without its contents.
    stored = stickerJsonLocked(s);
    stickers_[s.id] = std::move(s);
  }
  chat_.filesChanged({caller.userId});
  // A loose sticker that replaces nothing touches no pack, so only the file list notice is sent
  // for it.
  if (!pack.empty() || replaceParam) chat_.stickerPacksChanged(audience);
  return jsonResponse(200, stored);
}

WebResponse StickerStore::remove(const FileCaller& caller, const std::string& id) {
  const auto friends = chat_.friendsOf(caller.userId);
  std::set<std::string> audience;
  {
    std::lock_guard lock(mu_);
    auto it = stickers_.find(id);
    if (it == stickers_.end() || it->second.owner != caller.userId) return refusal(404, "no such sticker of yours");
    // The audience is read while the sticker still names its pack. It stays empty for a loose
    // sticker, and then no pack notice goes out.
    if (auto pack = packs_.find(it->second.packId); pack != packs_.end()) audience = audienceLocked(pack->second, friends);
    stickers_.erase(it);
  }
  chat_.filesChanged({caller.userId});
  if (!audience.empty()) chat_.stickerPacksChanged(audience);
  return jsonResponse(200, json::object{});
}

WebResponse StickerStore::image(const FileCaller& caller, const std::string& id, const WebRequest& request) {
  const auto friends = chat_.friendsOf(caller.userId);
  // A sticker seen in a chat message may be shown to everyone who sees the message.
  const auto seen = chat_.visibleSticker(caller.userId, std::string(request.queryValue("room").value_or("")),
                                         std::string(request.queryValue("message").value_or("")));
  // The message opens just the sticker it shows; naming a visible message does not give access to
  // another id.
  const bool inMessage = seen && seen->stickerId == id;
  std::lock_guard lock(mu_);
  auto it = stickers_.find(id);
  if (it == stickers_.end()) return refusal(404, "no such sticker");
  const Sticker& s = it->second;
  auto pack = packs_.find(s.packId);
  // Without the message, the caller must own the sticker or keep its pack. The refusal reads the
  // same as for an unknown id, so it does not reveal that the sticker exists.
  if (!inMessage && s.owner != caller.userId &&
      (pack == packs_.end() || !keepsLocked(caller.userId, pack->second, friends))) {
    return refusal(404, "no such sticker");
  }
  WebResponse r;
  r.headers.set("Content-Type", imageType(s.content));
  r.headers.set("Cache-Control", "no-store");
  r.body = s.content;
  return r;
}

// Has two uses: with "room" or "message" it answers with one pack or JSON null, otherwise with the
// caller's lists. Author names are fetched after the lock is released, which is why owners' ids
// are carried out alongside the JSON.
WebResponse StickerStore::packs(const FileCaller& caller, const WebRequest& request) {
  const auto friends = chat_.friendsOf(caller.userId);
  if (request.queryValue("room") || request.queryValue("message")) {
    // The public pack a message's sticker comes from, when there is one.
    const auto seen = chat_.visibleSticker(caller.userId, std::string(request.queryValue("room").value_or("")),
                                           std::string(request.queryValue("message").value_or("")));
    if (!seen) return jsonResponse(200, nullptr);
    json::object found;
    std::string owner;
    {
      std::lock_guard lock(mu_);
      std::string packId = seen->packId;
      // The stored sticker's own pack wins. The pack id that came with the message serves only
      // when the sticker has since been deleted.
      if (auto sticker = stickers_.find(seen->stickerId); sticker != stickers_.end()) packId = sticker->second.packId;
      auto pack = packs_.find(packId);
      if (pack == packs_.end() || !pack->second.published) return jsonResponse(200, nullptr);
      found = packJsonLocked(caller.userId, pack->second, friends);
      owner = pack->second.owner;
    }
    if (owner != caller.userId) found["author"] = chat_.userName(owner);
    return jsonResponse(200, found);
  }
  json::array owned;
  std::vector<std::pair<json::object, std::string>> others;  // with the author's member id
  std::vector<std::pair<json::object, std::string>> importedPacks;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, pack] : packs_) {
      // The order of these tests puts a pack in one list at most: an imported pack that is also
      // visible goes with the caller's own, not with the friends' packs.
      if (pack.owner == caller.userId) {
        owned.push_back(packJsonLocked(caller.userId, pack, friends));
      } else if (pack.importedBy.contains(caller.userId)) {
        // An imported pack is one of the account's own collections, with its author named.
        importedPacks.emplace_back(packJsonLocked(caller.userId, pack, friends), pack.owner);
      } else if (seesLocked(caller.userId, pack, friends)) {
        others.emplace_back(packJsonLocked(caller.userId, pack, friends), pack.owner);
      }
    }
  }
  for (auto& [pack, owner] : importedPacks) {
    pack["author"] = chat_.userName(owner);
    owned.push_back(std::move(pack));
  }
  json::array friendPacks;
  for (auto& [pack, owner] : others) {
    pack["author"] = chat_.userName(owner);
    friendPacks.push_back(std::move(pack));
  }
  return jsonResponse(200, json::object{{"owned", std::move(owned)}, {"friends", std::move(friendPacks)}});
}

// Runs one named action on a pack and answers with the pack's id as a JSON string. Refusals return
// from inside the lock before anything has changed, so no notice or log line follows them.
WebResponse StickerStore::edit(const FileCaller& caller, const WebRequest& request) {
  auto body = parseObject(request.body);
  if (!body) return refusal(400, "Некорректный запрос");
  const std::string action = getString(*body, "action");
  const std::string packId = getString(*body, "packId");
  const std::string value = getString(*body, "value");
  // Handled before locking, because copySticker asks the chat and takes the same non-recursive
  // mutex itself.
  if (action == "copySticker") {
    return copySticker(caller, packId, getString(*body, "room"), getString(*body, "messageId"));
  }
  const auto friends = chat_.friendsOf(caller.userId);

  std::set<std::string> audience;
  std::string answer;
  {
    std::lock_guard lock(mu_);
    if (action == "create") {
      const std::string title = trimmed(value);
      const std::size_t length = characters(title);
      // The title is trimmed first, so one made of spaces counts as empty and is refused.
      if (title.empty() || length == std::string_view::npos || length > kMaxPackTitle) {
        return refusal(400, "Название стикерпака должно содержать от 1 до 64 символов");
      }
      std::size_t owned = 0;
      for (const auto& [id, p] : packs_) owned += p.owner == caller.userId;
      if (owned >= kMaxPacksPerUser) return refusal(409, "Можно создать не больше 50 стикерпаков");
      Pack pack;
      pack.id = newIdLocked();
      pack.owner = caller.userId;
      pack.title = title;
      answer = pack.id;
      audience = {caller.userId};
      packs_[pack.id] = std::move(pack);
    } else {
      auto it = packs_.find(packId);
      if (it == packs_.end()) return refusal(404, "Стикерпак не найден");
      Pack& pack = it->second;
      const bool mine = pack.owner == caller.userId;
      // "remove" and "update" mean different things by role: for anyone but the author, remove
      // drops the import and update changes nothing in the pack. An author's "import" also lands
      // here, to be refused just below.
      if (action == "import" || (action == "remove" && !mine) || (action == "update" && !mine)) {
        if (mine) return refusal(409, "Это ваш собственный стикерпак");
        // An importer may always drop the copy, even of a pack no longer shown to them.
        const bool dropping = action == "remove" && pack.importedBy.contains(caller.userId);
        if (!dropping && !seesLocked(caller.userId, pack, friends)) return refusal(404, "Стикерпак не найден");
        if (action == "import") pack.importedBy.insert(caller.userId);
        if (action == "remove") pack.importedBy.erase(caller.userId);
        // Importing or dropping a pack changes the caller's list alone, so nobody else is
        // notified.
        audience = {caller.userId};
      } else {
        if (!mine) return refusal(403, "Изменять стикерпак может только его автор");
        // Taken before the change and joined with the audience after it. If sharing goes from A
        // and B to B alone, A is found only here and still learns that the pack is gone.
        audience = audienceLocked(pack, friends);
        if (action == "update") {
          const std::string title = trimmed(value);
          // An empty title is not an error for an update: the old title stays and the notice still
          // goes out.
          if (!title.empty()) {
            const std::size_t length = characters(title);
            if (length == std::string_view::npos || length > kMaxPackTitle) {
              return refusal(400, "Название стикерпака должно содержать от 1 до 64 символов");
            }
            pack.title = title;
          }
        } else if (action == "addURL") {
          if (!validLink(value)) return refusal(400, "Некорректная ссылка на стикер");
          // A link already in the pack is accepted without being added twice, even when the pack
          // is at its limit of 200.
          if (std::find(pack.urls.begin(), pack.urls.end(), value) == pack.urls.end()) {
            if (pack.urls.size() >= kMaxPackUrls) return refusal(409, "В стикерпаке слишком много ссылок");
            pack.urls.push_back(value);
          }
        } else if (action == "removeURL") {
          std::erase(pack.urls, value);
        } else if (action == "publish" || action == "unpublish") {
          pack.published = action == "publish";
        } else if (action == "share") {
          auto list = parseJson(value);
          if (!list || !list->is_array()) return refusal(400, "Некорректный список друзей");
          // The list replaces the earlier one, so an empty array ends all sharing. It is gathered
          // separately, and one entry who is not a friend refuses the request with the old list
          // intact.
          std::set<std::string> with;
          for (const auto& item : list->get_array()) {
            if (!item.is_string() || !friends.contains(std::string(item.get_string()))) {
              return refusal(400, "Поделиться стикерпаком можно только с друзьями");
            }
            with.insert(std::string(item.get_string()));
          }
          pack.sharedWith = std::move(with);
        } else if (action == "remove") {
          // Stickers go before the pack, since `pack` refers into the map entry erased below.
          // Erasing returns the next iterator, which keeps the loop valid.
          for (auto s = stickers_.begin(); s != stickers_.end();) {
            s = s->second.packId == pack.id ? stickers_.erase(s) : std::next(s);
          }
          answer = pack.id;
          packs_.erase(it);
        } else {
          return refusal(400, "Неизвестное действие со стикерпаком");
        }
        // After "remove" the pack is gone, and the audience taken earlier is all there is to
        // notify.
        if (packs_.contains(packId)) {
          const auto now = audienceLocked(packs_.at(packId), friends);
          audience.insert(now.begin(), now.end());
        }
      }
      answer = packId;
    }
  }
  chat_.stickerPacksChanged(audience);
  if (action == "remove") chat_.filesChanged({caller.userId});
  logf("devserver: %s: sticker pack %s %s", caller.userId.c_str(), answer.c_str(), action.c_str());
  return jsonResponse(200, json::value(answer));
}

// Puts the sticker of a message the caller can see into one of the caller's own packs, as a link
// or as a picture.
WebResponse StickerStore::copySticker(const FileCaller& caller, const std::string& packId, const std::string& room,
                                      const std::string& message) {
  const auto seen = chat_.visibleSticker(caller.userId, room, message);
  if (!seen) return refusal(404, "В сообщении нет стикера, который можно скопировать");
  const auto friends = chat_.friendsOf(caller.userId);
  std::set<std::string> audience;
  {
    std::lock_guard lock(mu_);
    auto it = packs_.find(packId);
    if (it == packs_.end() || it->second.owner != caller.userId) return refusal(404, "Стикерпак не найден");
    Pack& pack = it->second;
    // No sticker id means that the message shows a link, so the link is added to the pack and no
    // picture is stored.
    if (seen->stickerId.empty()) {
      if (std::find(pack.urls.begin(), pack.urls.end(), seen->link) == pack.urls.end()) {
        if (pack.urls.size() >= kMaxPackUrls) return refusal(409, "В стикерпаке слишком много ссылок");
        pack.urls.push_back(seen->link);
      }
    } else {
      auto source = stickers_.find(seen->stickerId);
      // The message can outlast its sticker, whose owner may have deleted or replaced it.
      if (source == stickers_.end()) return refusal(404, "Стикер больше не доступен");
      std::size_t inPack = 0;
      for (const auto& [id, s] : stickers_) inPack += s.packId == packId;
      if (inPack >= kMaxStickersPerPack) return refusal(409, "В стикерпаке уже 120 стикеров");
      // The whole picture is copied under a new id and owner, so later changes to the source do
      // not reach this copy.
      Sticker copy = source->second;
      copy.id = newIdLocked();
      copy.owner = caller.userId;
      copy.packId = packId;
      stickers_[copy.id] = std::move(copy);
    }
    audience = audienceLocked(pack, friends);
  }
  chat_.filesChanged({caller.userId});
  chat_.stickerPacksChanged(audience);
  return jsonResponse(200, json::value(packId));
}

}  // namespace mervik::devserver
