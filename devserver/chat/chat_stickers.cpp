// What the sticker store asks of the chat: who is whose friend, the names shown as pack
// authors, and the event that tells clients to reload their packs.

#include "devserver/chat/chat_service.hpp"

namespace mervik::devserver {

namespace json = boost::json;

std::set<std::string> ChatService::friendsOf(const std::string& userId) const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  if (auto it = users_.find(userId); it != users_.end()) {
    for (const auto& [id, alias] : it->second.friends) out.insert(id);
  }
  return out;
}

std::string ChatService::userName(const std::string& userId) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(userId);
  return it == users_.end() ? std::string() : it->second.name;
}

void ChatService::stickerPacksChanged(const std::set<std::string>& userIds) {
  std::lock_guard lock(mu_);
  for (const auto& id : userIds) sendToUserLocked(id, json::object{{"type", "stickerPacksChanged"}});
}

}  // namespace mervik::devserver
