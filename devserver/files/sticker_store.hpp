#pragma once
// Stickers and sticker packs under the file buffer: "stickers/" takes a user's own sticker
// images (at most 30 KiB, GIF, PNG or JPEG) and "sticker-packs/" groups them into packs that
// can be shared with friends, published to all friends, and imported by those who see them.
// Held in memory only: a restart of the devserver starts with no stickers. Thread-safe; the
// store asks the chat only outside its own lock, so the chat may ask the store under its lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "devserver/chat/chat_service.hpp"
#include "net/web_listener.hpp"

namespace mervik::devserver {

inline constexpr std::size_t kMaxStickerBytes = 30720;
inline constexpr std::size_t kMaxStickersPerPack = 120;
inline constexpr std::size_t kMaxPacksPerUser = 50;
inline constexpr std::size_t kMaxPackTitle = 64;  // characters

class StickerStore {
 public:
  explicit StickerStore(ChatService& chat) : chat_(chat) {}

  void reset();
  // `rest` is the path after "/ws/files/": "stickers/..." or "sticker-packs/...".
  static bool owns(std::string_view rest);
  WebResponse handle(const FileCaller& caller, std::string_view rest, const WebRequest& request);
  // The caller's uploaded stickers as the buffer lists them (File records).
  boost::json::array listing(const std::string& userId) const;
  // Whether `userId` (with `friends`) may send sticker `stickerId` (of `packId` when given):
  // their own, or one of a pack they see. Never calls into the chat.
  bool mayUse(const std::string& userId, const std::set<std::string>& friends, const std::string& stickerId,
              const std::string& packId) const;

 private:
  struct Sticker {
    std::string id;
    std::string owner;  // member id
    std::string name;
    std::string packId;
    std::string sha256;
    std::string content;
  };
  struct Pack {
    std::string id;
    std::string owner;
    std::string title;
    std::vector<std::string> urls;
    bool published = false;
    std::set<std::string> sharedWith;  // member ids
    std::set<std::string> importedBy;
  };

  WebResponse upload(const FileCaller& caller, const WebRequest& request);
  WebResponse remove(const FileCaller& caller, const std::string& id);
  WebResponse image(const FileCaller& caller, const std::string& id, const WebRequest& request);
  WebResponse packs(const FileCaller& caller, const WebRequest& request);
  WebResponse edit(const FileCaller& caller, const WebRequest& request);
  WebResponse copySticker(const FileCaller& caller, const std::string& packId, const std::string& room,
                          const std::string& message);

  bool seesLocked(const std::string& userId, const Pack& pack, const std::set<std::string>& friends) const;
  // Sees it, or imported it: an imported copy stays usable after access to the original ends.
  bool keepsLocked(const std::string& userId, const Pack& pack, const std::set<std::string>& friends) const;
  boost::json::object stickerJsonLocked(const Sticker& s) const;
  boost::json::object packJsonLocked(const std::string& userId, const Pack& pack,
                                     const std::set<std::string>& friends) const;
  // Everyone whose pack list shows `pack`, whose owner has `ownerFriends`.
  std::set<std::string> audienceLocked(const Pack& pack, const std::set<std::string>& ownerFriends) const;
  std::string newIdLocked() const;

  ChatService& chat_;
  mutable std::mutex mu_;
  std::map<std::string, Sticker> stickers_;
  std::map<std::string, Pack> packs_;
};

}  // namespace mervik::devserver
