// What the sticker store asks of the chat: who is whose friend, the names shown as pack
// authors, and the event that tells clients to reload their packs.

#include "devserver/chat/chat_service.hpp"

#include "devserver/json_util.hpp"
#include "util/hex.hpp"

namespace mervik::devserver {

namespace json = boost::json;

// Copies only the keys of the friends map, which are member ids, and drops the aliases. An unknown
// user gets an empty set, the same answer as a user without friends.
std::set<std::string> ChatService::friendsOf(const std::string& userId) const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  if (auto it = users_.find(userId); it != users_.end()) {
    for (const auto& [id, alias] : it->second.friends) out.insert(id);
  }
  return out;
}

// An unknown id yields an empty string instead of an error.
std::string ChatService::userName(const std::string& userId) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(userId);
  return it == users_.end() ? std::string() : it->second.name;
}

void ChatService::stickerPacksChanged(const std::set<std::string>& userIds) {
  std::lock_guard lock(mu_);
  for (const auto& id : userIds) sendToUserLocked(id, json::object{{"type", "stickerPacksChanged"}});
}

// Takes mu_ so that the hook cannot be swapped while another method holding the lock is calling
// it.
void ChatService::setStickerAccessHook(StickerAccessHook hook) {
  std::lock_guard lock(mu_);
  stickerAccess_ = std::move(hook);
}

// Decides between two forms: a non-empty stickerId means an uploaded sticker, otherwise the
// command's text is taken as the sticker's link. Giving both an id and a text is refused.
Result<ChatService::StickerChoice> ChatService::stickerChoiceLocked(const std::string& userId,
                                                                    const json::object& cmd) const {
  StickerChoice choice{getString(cmd, "stickerId"), getString(cmd, "stickerPackId"), getString(cmd, "text")};
  if (!choice.stickerId.empty()) {
    if (!isLowerHex(choice.stickerId, 24) || !choice.link.empty()) return fail("Некорректный стикер");
    std::set<std::string> friends;
    // The friend ids are gathered here because friendsOf takes mu_ itself, while this method
    // relies on its caller holding it.
    if (auto it = users_.find(userId); it != users_.end()) {
      for (const auto& [id, alias] : it->second.friends) friends.insert(id);
    }
    // Without a hook every uploaded sticker is refused; link stickers do not need one.
    if (!stickerAccess_ || !stickerAccess_(userId, friends, choice.stickerId, choice.packId)) {
      return fail("Стикер недоступен");
    }
    return choice;
  }
  // A link sticker: an https address of reasonable length, nothing else.
  if (!choice.link.starts_with("https://") || choice.link.size() > 2048 ||
      choice.link.find_first_of(" \t\r\n") != std::string::npos) {
    return fail("Некорректный стикер");
  }
  return choice;
}

std::optional<ChatService::MessageSticker> ChatService::visibleSticker(const std::string& userId,
                                                                       const std::string& room,
                                                                       const std::string& messageId) const {
  std::lock_guard lock(mu_);
  const Conversation* chat = conversationLocked(room);
  if (chat == nullptr || !canSeeLocked(userId, *chat)) return std::nullopt;
  const ChatMessage* m = messageLocked(messageId);
  // The room comparison matters: access was checked for the given room, so a message id from
  // another chat must not pass on the strength of it.
  if (m == nullptr || m->room != room || !m->sticker || !visibleLocked(userId, *m)) return std::nullopt;
  // The text is returned only for a link sticker, where it is the address; for an uploaded one it
  // stays empty.
  return MessageSticker{m->stickerId, m->stickerPackId, m->sticker && m->stickerId.empty() ? m->text : ""};
}

}  // namespace mervik::devserver
