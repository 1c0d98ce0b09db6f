// Voice replies: a client with the speech model offers itself ("voiceReplyReady"); it is then
// sent the voice messages it can see that nobody has transcribed yet ("voiceReplyJobs"), at once
// and whenever a new one is posted, and answers each with "answerVoiceReply". The answers are
// kept for the control API ("/control/voice-replies").

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/json_util.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

bool isVoiceMessage(const ChatMessage& m) { return m.attachment && m.attachment->kind == "voice"; }

}  // namespace

// `m` must have passed isVoiceMessage(): the attachment is read here without a test.
json::object ChatService::voiceReplyJobLocked(const ChatMessage& m) const {
  return json::object{{"room", m.room}, {"messageId", m.id}, {"attachmentId", m.attachment->id}};
}

// Registers the connection for later messages and sends it the backlog. The reply goes out even
// when there are no jobs.
void ChatService::voiceReplyReady(Turn& turn) {
  const ChatConnection& from = turn.from;
  voiceReplyReady_.insert(from.id);
  json::array jobs;
  for (const auto& [id, m] : messages_) {
    // An answer from any user takes the message off the backlog for everyone.
    if (!isVoiceMessage(m) || voiceReplyAnswers_.contains(id)) continue;
    const Conversation* chat = conversationLocked(m.room);
    if (chat == nullptr || !canSeeLocked(from.userId, *chat) || !visibleLocked(from.userId, m)) continue;
    jobs.push_back(voiceReplyJobLocked(m));
  }
  reply(turn, json::object{{"type", "voiceReplyJobs"}, {"jobs", std::move(jobs)}});
}

// Sends one new message to the ready connections whose users can see it, and drops ended
// connections from the set on the way, so no other clean-up is needed for them here.
void ChatService::offerVoiceReplyJobLocked(const ChatMessage& m) {
  if (!isVoiceMessage(m)) return;
  const Conversation* chat = conversationLocked(m.room);
  if (chat == nullptr) return;
  const json::object event{{"type", "voiceReplyJobs"}, {"jobs", json::array{voiceReplyJobLocked(m)}}};
  // The step is made in the body because erase() already returns the next element; stepping again
  // in the loop head would skip one.
  for (auto it = voiceReplyReady_.begin(); it != voiceReplyReady_.end();) {
    auto connection = connections_.find(*it);
    if (connection == connections_.end()) {
      it = voiceReplyReady_.erase(it);  // the connection has ended
      continue;
    }
    const ChatConnection& c = *connection->second;
    if (canSeeLocked(c.userId, *chat) && visibleLocked(c.userId, m)) sendToConnection(c, event);
    ++it;
  }
}

// Success sends no reply from here; only a malformed text or an unknown message is answered, with
// an error.
void ChatService::answerVoiceReply(Turn& turn, const json::object& cmd) {
  const std::string userId = turn.from.userId;
  auto text = cmd.find("text");
  const Conversation* chat = conversationLocked(getString(cmd, "room"));
  const ChatMessage* m = messageLocked(getString(cmd, "messageId"));
  if (text == cmd.end() || !text->value().is_string()) {
    return replyError(turn, "answerVoiceReply", "Некорректная расшифровка", "");
  }
  // The message must belong to the room named, so that access to one room cannot be used to answer
  // a message in another.
  if (chat == nullptr || !canSeeLocked(userId, *chat) || m == nullptr || m->room != chat->id || !visibleLocked(userId, *m)) {
    return replyError(turn, "answerVoiceReply", "Сообщение не найдено", "");
  }
  storeVoiceReplyLocked(userId, m->id, std::string(text->value().as_string()));
}

// A second answer to a message replaces the first and takes a new place in the order: after
// answers to A, B and A again, the orders are B = 2 and A = 3. The room is taken from the message.
void ChatService::storeVoiceReplyLocked(const std::string& userId, const std::string& messageId, const std::string& text) {
  const ChatMessage* m = messageLocked(messageId);
  if (m == nullptr) return;
  voiceReplyAnswers_[messageId] = VoiceReplyAnswer{m->room, text, userId, ++voiceReplyOrder_};
}

json::array ChatService::voiceReplyAnswers() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::int64_t, json::object>> ordered;
  for (const auto& [id, answer] : voiceReplyAnswers_) {
    ordered.emplace_back(answer.order, json::object{{"room", answer.room}, {"messageId", id}, {"text", answer.text}, {"from", answer.from}});
  }
  // The answers are keyed by message id, so the order in which they came has to be restored from
  // the counter.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::array out;
  for (auto& [order, record] : ordered) out.push_back(std::move(record));
  return out;
}

}  // namespace mervik::devserver
