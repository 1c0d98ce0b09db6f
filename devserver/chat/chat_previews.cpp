// Link previews of messages as the chat keeps and announces them (made by link_preview.*).

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/chat/link_preview.hpp"

namespace mervik::devserver {

namespace json = boost::json;

void ChatService::setLinkHook(LinkHook hook) {
  std::lock_guard lock(mu_);
  linkHook_ = std::move(hook);
}

// Takes the lock anew and finds the message by id, since the preview is made after posting and the
// message may be gone by then. The revision must be the one the link hook was given with the text.
void ChatService::attachPreview(const std::string& messageId, int revision, const LinkPreview& preview) {
  std::lock_guard lock(mu_);
  ChatMessage* m = messageLocked(messageId);
  // An edit made meanwhile asked for a preview of its own.
  if (m == nullptr || m->revision != revision || preview.empty()) return;
  const Conversation* chat = conversationLocked(m->room);
  if (chat == nullptr) return;
  m->preview = preview;
  touch("message", m->id);
  const json::object record = previewJson(preview);
  // Members who cannot see this message are skipped, so the preview reaches no one beyond its
  // readers.
  for (const auto& member : audienceLocked(*chat)) {
    if (!visibleLocked(member, *m)) continue;
    sendToUserLocked(member, json::object{{"type", "messagePreview"}, {"room", chat->id}, {"messageId", m->id}, {"preview", record}});
  }
  persistLocked();
}

// Two accounts resolving to one user are refused, because a direct chat needs two different sides.
Result<std::string> ChatService::directChatOf(const std::string& accountA, const std::string& accountB) {
  std::lock_guard lock(mu_);
  ChatUser* a = userByAccountLocked(accountA);
  ChatUser* b = userByAccountLocked(accountB);
  if (a == nullptr || b == nullptr || a == b) return fail("both accounts need chat users of their own");
  const std::string id = directChatLocked(a->id, b->id).id;
  persistLocked();
  return id;
}

}  // namespace mervik::devserver
