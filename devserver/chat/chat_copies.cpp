// The chat server's part in attachment copies between a user's devices: which file a chat shows,
// reaching the user's other devices, and their answers (the exchange itself is in files/).

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/json_util.hpp"

namespace mervik::devserver {

void ChatService::setCopyAnswerHook(CopyAnswerHook hook) {
  std::lock_guard lock(mu_);
  copyAnswerHook_ = std::move(hook);
}

std::optional<AttachedFile> ChatService::visibleAttachment(const std::string& userId, const std::string& room,
                                                           const std::string& fileId) const {
  std::lock_guard lock(mu_);
  const Conversation* chat = conversationLocked(room);
  if (chat == nullptr || !canSeeLocked(userId, *chat)) return std::nullopt;
  for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it) {
    const ChatMessage* m = messageLocked(*it);
    if (m != nullptr && m->attachment && m->attachment->id == fileId && visibleLocked(userId, *m)) return m->attachment;
  }
  return std::nullopt;
}

std::size_t ChatService::sendToOtherDevices(const std::string& userId, const std::string& exceptFileKey, bool checks,
                                            const boost::json::object& event) {
  std::lock_guard lock(mu_);
  std::size_t sent = 0;
  for (ChatConnection* c : connectionsOfLocked(userId)) {
    if (!c->copies || (checks && !c->copyChecks) || c->fileKey == exceptFileKey || !c->peer) continue;
    sendToConnection(*c, event);
    ++sent;
  }
  return sent;
}

void ChatService::copyAnswer(Turn& turn, const boost::json::object& cmd, const std::string& type) {
  // Answers only ever come from clients that asked to exchange copies; others are told so.
  if (!turn.from.copies || !copyAnswerHook_) {
    replyError(turn, type, "Команда не поддерживается сервером");
    return;
  }
  copyAnswerHook_(turn.from.userId, type, getString(cmd, "to"), getString(cmd, "request"));
}

}  // namespace mervik::devserver
