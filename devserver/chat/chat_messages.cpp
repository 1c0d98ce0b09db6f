// History paging and the message commands: sending (with replies, client tags and polls),
// delivery and read receipts, edits, deletion, forwarding, reactions, poll votes and typing.

#include <algorithm>

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/json_util.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

// Runs the chat's message commands against shared state: messages_ holds the messages by id, while
// a Conversation keeps an ordered list of ids and its members' read marks. The single counter seq_
// gives messages rising numbers, which paging, unread marks and read receipts compare. New
// messages pass through appendMessageLocked, then get their extra fields, and only then go out
// through announceMessageLocked. Events are built separately for a viewer where the content
// depends on who looks. The command handlers take no lock and call Locked helpers, so mu_ must
// already be held; the delayed answers run later and take it themselves.
constexpr std::size_t kMaxForward = 100;
// Sent as ttlMs with a non-empty activity, so the indicator can expire even if the sender never
// reports that it stopped.
constexpr std::int64_t kActivityTtlMillis = 6000;

// The reactions the client offers.
constexpr std::string_view kReactions[] = {
    "👍", "❤️", "😂", "🎉", "😮", "😢", "🔥", "👏", "🙌", "🤝", "🙏", "💪", "💯", "🤩", "🥰",
    "😎", "🤔", "👀", "😅", "😬", "😴", "😡", "👎", "🚀", "💩", "🤡", "🫡", "🤯", "🫶", "🤣"};

// Lower case for comparing poll options: ASCII and the Russian alphabet.
std::string foldCase(std::string_view text) {
  std::string out;
  // Works on UTF-8 bytes: a Russian capital is two bytes starting with 0xD0, so that pair is read
  // together, while other bytes are copied one at a time. Text outside the two alphabets therefore
  // comes out unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if (c == 0xD0 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      // Lower-case а–п keep the lead byte 0xD0, so only the second byte moves: П is D0 9F and
      // becomes D0 BF.
      if (n >= 0x90 && n <= 0x9F) {  // А–П → а–п
        out.push_back(static_cast<char>(0xD0));
        out.push_back(static_cast<char>(n + 0x20));
      } else if (n >= 0xA0 && n <= 0xAF) {  // Р–Я → р–я
        // From р on, the lower-case letters sit under the next lead byte, so both bytes change: Р
        // is D0 A0 and becomes D1 80.
        out.push_back(static_cast<char>(0xD1));
        out.push_back(static_cast<char>(n - 0x20));
      } else if (n == 0x81) {  // Ё → ё
        out.push_back(static_cast<char>(0xD1));
        out.push_back(static_cast<char>(0x91));
      } else {
        // Another character under 0xD0, such as an already lower-case а–п, is copied as a whole
        // pair.
        out.push_back(static_cast<char>(c));
        out.push_back(static_cast<char>(n));
      }
      // Skips the second byte, which every branch above has already written; without this it would
      // appear twice in the result.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// 1 to `max` characters after trimming, valid UTF-8.
bool textFits(std::string_view text, std::size_t max) {
  // utf8Length yields no value for malformed text, so it is tested before the count is used. A
  // text of five spaces trims to length 0 and is refused.
  auto length = utf8Length(trimmed(text));
  return length && *length >= 1 && *length <= max;
}

// The empty string is a valid value: it means the activity has ended, and directActivity sends it
// on with a ttl of 0.
bool validActivity(std::string_view a) {
  return a.empty() || a == "typing" || a == "photo" || a == "file" || a == "emoji";
}

// Picks a canned reply by the first rule that fits: a greeting, then a question mark, then a
// phrase from the list. "Привет, как дела?" therefore gets the greeting, not the reply to a
// question. Folding the case first lets "ПРИВЕТ" match too.
std::string answerTo(std::string_view text, std::size_t turn) {
  const std::string lower = foldCase(text);
  if (lower.find("привет") != std::string::npos || lower.find("hello") != std::string::npos) {
    return "Привет! Рада видеть тебя в Mervik 🙂";
  }
  if (text.find('?') != std::string_view::npos) return "Хороший вопрос! Думаю, да — но давай обсудим подробнее.";
  static constexpr std::string_view kAnswers[] = {
      "Интересно! Расскажи подробнее.", "Согласна 👍", "Ха-ха, отлично сказано!",
      "Я читаю всё внимательно, продолжай.", "Записала. Что дальше?"};
  // The remainder keeps the index within the five phrases and rotates them as the chat grows: turn
  // 7 gives 7 % 5 = 2, the third phrase.
  return std::string(kAnswers[turn % std::size(kAnswers)]);
}

}  // namespace

// Creates and stores a message with only the common fields, and returns a reference to the stored
// object so the caller can add a tag, reply, poll, sticker or attachment. Nothing is sent from
// here: the caller has to fill in those fields before calling announceMessageLocked, or members
// would receive an incomplete record.
ChatMessage& ChatService::appendMessageLocked(Conversation& chat, const std::string& author, std::string text) {
  ChatMessage m;
  // Draws again if the random id is already taken, because storing under an existing id would
  // overwrite another message.
  do {
    m.id = hexEncode(randomBytes(12));
  } while (messages_.contains(m.id));
  m.room = chat.id;
  // The counter is shared by all rooms, so numbers within one chat rise but may have gaps.
  // Appending in this order keeps chat.messages sorted by seq, which olderHistory relies on when
  // it stops early.
  m.seq = ++seq_;
  m.author = author;
  m.time = clock_.unixMillis();
  m.text = std::move(text);
  chat.messages.push_back(m.id);
  chat.lastSeq = m.seq;
  chat.closedFor.clear();  // a new message brings a closed direct chat back to the list
  touch("message", m.id);
  touch("conversation", chat.id);
  touch("meta", "chat");
  const std::string id = m.id;
  return messages_[id] = std::move(m);
}

// Sends the message to everyone in the chat's audience, the author included, with a record, unread
// count and "mine" flag worked out for that member. Members without a user record are skipped.
void ChatService::announceMessageLocked(const Conversation& chat, const ChatMessage& m) {
  for (const auto& member : audienceLocked(chat)) {
    const ChatUser* viewer = userLocked(member);
    if (viewer == nullptr) continue;
    json::object e;
    e["type"] = "message";
    e["room"] = chat.id;
    e["message"] = messageRecordLocked(*viewer, m);
    e["mine"] = m.author == member;
    e["unread"] = unreadLocked(member, chat);
    if (chat.kind == Conversation::Kind::Direct) e["directChat"] = directRecordLocked(*viewer, chat);
    // Asks the recipient's client to confirm arrival, which comes back through delivered(). The
    // author is never asked, nor is someone already listed in deliveredTo.
    if (m.author != member && !m.deliveredTo.contains(member)) e["confirmDelivery"] = true;
    sendToUserLocked(member, e);
  }
}

// Sends the newest page of the messages this viewer can see. The visible ones are collected first
// and the page is cut from that list, so hidden messages do not shorten it. The caller passes in
// the chat already looked up; no access check is made here.
void ChatService::history(Turn& turn, const Conversation& chat, const std::string& attachmentId) {
  const ChatUser& viewer = users_.at(turn.from.userId);
  std::vector<const ChatMessage*> visible;
  for (const auto& id : chat.messages) {
    const ChatMessage* m = messageLocked(id);
    if (m != nullptr && visibleLocked(viewer.id, *m)) visible.push_back(m);
  }
  // Index of the first message to send. With a page of 50 and 130 visible messages it is 80, so 80
  // to 129 go out; with 50 or fewer it is 0. Comparing before subtracting keeps the unsigned
  // difference from wrapping.
  const std::size_t start = visible.size() > kHistoryPage ? visible.size() - kHistoryPage : 0;
  json::array messages;
  bool confirm = false;
  for (std::size_t i = start; i < visible.size(); ++i) {
    messages.push_back(messageRecordLocked(viewer, *visible[i]));
    // Only messages in the page being sent count here; older unconfirmed ones raise the same flag
    // when olderHistory delivers them.
    confirm = confirm || (visible[i]->author != viewer.id && !visible[i]->deliveredTo.contains(viewer.id));
  }
  // "readThrough" names the first unread message (where a client opened from a notification
  // starts reading), "" when nothing is unread; it may lie before the page sent.
  auto read = chat.readSeq.find(viewer.id);
  // A member who has never read the chat has no entry. Zero stands in for it and lies below the
  // messages' numbers, so everything by others counts as unread.
  const std::int64_t readSeq = read == chat.readSeq.end() ? 0 : read->second;
  std::string readThrough;
  for (const ChatMessage* m : visible) {
    if (m->seq > readSeq && m->author != viewer.id) {
      readThrough = m->id;
      break;
    }
  }
  json::object e;
  e["type"] = "history";
  e["room"] = chat.id;
  e["messages"] = std::move(messages);
  // The cursor for the next page is the id of the oldest message sent, which the client hands back
  // to olderHistory. It is empty when nothing older is visible, which ends the paging.
  e["before"] = start > 0 ? visible[start]->id : std::string();
  e["readThrough"] = readThrough;
  if (!attachmentId.empty()) {
    e["attachmentId"] = attachmentId;
    // Looks only at messages before the page, since those in it are already being sent. Forwarding
    // copies attachments, so one id can occur in several messages; the loop runs on and the newest
    // match before the page wins.
    for (std::size_t i = 0; i < start; ++i) {
      if (visible[i]->attachment && visible[i]->attachment->id == attachmentId) {
        e["olderMessage"] = messageRecordLocked(viewer, *visible[i]);
      }
    }
  }
  if (confirm) e["confirmDelivery"] = true;
  reply(turn, e);
}

// Sends the page that ends just before the cursor message. The cursor arrives in "request" and
// must still exist, belong to this room and be visible to the user, otherwise there is no position
// to page from and the client is told to reopen the chat. "requestedBefore" repeats it so the
// client can match the answer to its question.
void ChatService::olderHistory(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string cursor = getString(cmd, "request");
  const Conversation* chat = conversationLocked(room);
  if (chat == nullptr || !canSeeLocked(turn.from.userId, *chat)) return replyError(turn, "olderHistory", "Чат недоступен");
  const ChatMessage* anchor = messageLocked(cursor);
  if (anchor == nullptr || anchor->room != room || !visibleLocked(turn.from.userId, *anchor)) {
    return replyError(turn, "olderHistory", "Эта страница истории больше недоступна. Откройте чат заново");
  }
  const ChatUser& viewer = users_.at(turn.from.userId);
  std::vector<const ChatMessage*> older;
  for (const auto& id : chat->messages) {
    const ChatMessage* m = messageLocked(id);
    if (m == nullptr) continue;
    // Stops at the cursor itself, which the client already has. This is correct only while
    // chat->messages is ordered by seq.
    if (m->seq >= anchor->seq) break;
    if (visibleLocked(viewer.id, *m)) older.push_back(m);
  }
  const std::size_t start = older.size() > kHistoryPage ? older.size() - kHistoryPage : 0;
  json::array messages;
  bool confirm = false;
  for (std::size_t i = start; i < older.size(); ++i) {
    messages.push_back(messageRecordLocked(viewer, *older[i]));
    confirm = confirm || (older[i]->author != viewer.id && !older[i]->deliveredTo.contains(viewer.id));
  }
  json::object e{{"type", "historyPage"},
                 {"room", room},
                 {"requestedBefore", cursor},
                 {"before", start > 0 ? older[start]->id : std::string()},
                 {"messages", std::move(messages)}};
  if (confirm) e["confirmDelivery"] = true;
  reply(turn, e);
}

// Moves the user's read mark up to the named message, sends the account its new unread count, and
// then lets afterReadLocked tell the authors.
void ChatService::read(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  Conversation* chat = conversationLocked(room);
  const std::string& userId = turn.from.userId;
  if (chat == nullptr || !canSeeLocked(userId, *chat)) return replyError(turn, "read", "Чат недоступен");
  const ChatMessage* m = messageLocked(getString(cmd, "messageId"));
  if (m == nullptr || m->room != room) return replyError(turn, "read", "Сообщение не найдено");
  const std::int64_t old = chat->readSeq.contains(userId) ? chat->readSeq.at(userId) : 0;
  // The mark only moves forward. A late or repeated command, say for number 12 when 15 is already
  // read, ends here without an event, so messages do not become unread again and receipts are not
  // sent twice.
  if (m->seq <= old) return;
  chat->readSeq[userId] = m->seq;
  touch("conversation", chat->id);
  sendToUserLocked(userId, json::object{{"type", "unread"}, {"room", room}, {"unread", unreadLocked(userId, *chat)}});
  afterReadLocked(*chat, userId, old);
}

// Sends read receipts for the messages the mark has just passed. The caller must have stored the
// new mark in readSeq already and must pass the earlier one as oldSeq, since the range is taken
// from the two.
void ChatService::afterReadLocked(Conversation& chat, const std::string& userId, std::int64_t oldSeq) {
  const ChatUser* reader = userLocked(userId);
  // With keepMessagesUnread set, the mark has still moved for the reader, but the authors get no
  // receipts.
  if (reader == nullptr || reader->keepMessagesUnread) return;
  const std::int64_t newSeq = chat.readSeq[userId];
  std::map<std::string, json::array> byAuthor;
  for (const auto& id : chat.messages) {
    const ChatMessage* m = messageLocked(id);
    // The range excludes the old mark and includes the new one. Going from 10 to 14 with messages
    // 9, 10, 12, 14 and 17 reports 12 and 14, less any the reader wrote.
    if (m == nullptr || m->seq <= oldSeq || m->seq > newSeq || m->author == userId) continue;
    byAuthor[m->author].emplace_back(m->id);
  }
  for (auto& [author, ids] : byAuthor) {
    sendToUserLocked(author, json::object{{"type", "messageReceipt"},
                                          {"room", chat.id},
                                          {"receipt", "read"},
                                          {"messageIds", std::move(ids)}});
  }
}

// Records that messages reached this user and notifies their authors, with one event per author
// however many ids arrive. Ids that are unknown, from another room, hidden or the user's own are
// passed over without failing the rest of the list.
void ChatService::delivered(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string& userId = turn.from.userId;
  const Conversation* chat = conversationLocked(room);
  auto ids = getStrings(cmd, "messageIds");
  if (chat == nullptr || !canSeeLocked(userId, *chat) || !ids) return replyError(turn, "delivered", "Чат недоступен");
  std::map<std::string, json::array> byAuthor;
  for (const auto& id : *ids) {
    ChatMessage* m = messageLocked(id);
    if (m == nullptr || m->room != room || m->author == userId || !visibleLocked(userId, *m)) continue;
    // insert reports whether the user was new to the set, so a repeated confirmation, or an id
    // listed twice, produces no second receipt.
    if (!m->deliveredTo.insert(userId).second) continue;
    touch("message", m->id);
    byAuthor[m->author].emplace_back(m->id);
  }
  for (auto& [author, list] : byAuthor) {
    sendToUserLocked(author, json::object{{"type", "messageReceipt"},
                                          {"room", room},
                                          {"receipt", "delivered"},
                                          {"messageIds", std::move(list)}});
  }
}

// Sends a text or sticker message. All checks come before appendMessageLocked, so a refused
// command leaves nothing behind. The client's tag goes into the refusals so that the client can
// tell which pending message failed.
void ChatService::message(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string text = getString(cmd, "text");
  const std::string replyTo = getString(cmd, "replyTo");
  const std::string tag = getString(cmd, "clientTag");
  const std::string& userId = turn.from.userId;
  Conversation* chat = conversationLocked(room);
  if (chat == nullptr || !canSeeLocked(userId, *chat)) return replyError(turn, "message", "Чат недоступен", tag);
  if (auto refusal = writeRefusalLocked(userId, *chat); !refusal.empty()) {
    return replyError(turn, "message", refusal, tag);
  }
  std::optional<StickerChoice> sticker;
  if (getBool(cmd, "sticker").value_or(false)) {
    auto chosen = stickerChoiceLocked(userId, cmd);
    if (!chosen) return replyError(turn, "message", chosen.error().text(), tag);
    sticker = std::move(*chosen);
  }
  if (tag.size() > 64) return replyError(turn, "message", "Некорректная метка сообщения", tag);
  if (!tag.empty()) {
    // A retry of a message that already arrived is answered with the original.
    for (auto it = chat->messages.rbegin(); it != chat->messages.rend(); ++it) {
      const ChatMessage* m = messageLocked(*it);
      if (m != nullptr && m->author == userId && m->clientTag == tag) {
        // Only the requester is answered; the message is neither stored nor announced again. The
        // record is built from its present state, so a later edit shows up in it.
        json::object e{{"type", "message"}, {"room", room}, {"message", messageRecordLocked(users_.at(userId), *m)},
                       {"mine", true}, {"unread", unreadLocked(userId, *chat)}};
        if (chat->kind == Conversation::Kind::Direct) e["directChat"] = directRecordLocked(users_.at(userId), *chat);
        return reply(turn, e);
      }
    }
  }
  // A sticker skips this check because its stored text is the sticker's link, not what the user
  // typed.
  if (!sticker && !textFits(text, kMaxMessageCharacters)) {
    return replyError(turn, "message", "Сообщение должно содержать от 1 до 2000 символов", tag);
  }
  if (!replyTo.empty()) {
    const ChatMessage* source = messageLocked(replyTo);
    // The source must be visible to the sender as well as in the same room, so a reply cannot
    // quote something hidden from them.
    if (source == nullptr || source->room != room || !visibleLocked(userId, *source)) {
      return replyError(turn, "message", "Исходное сообщение недоступно", tag);
    }
  }
  ChatMessage& m = appendMessageLocked(*chat, userId, sticker ? sticker->link : text);
  m.clientTag = tag;
  m.replyTo = replyTo;
  if (sticker) {
    m.sticker = true;
    m.stickerId = sticker->stickerId;
    m.stickerPackId = sticker->packId;
  }
  announceMessageLocked(*chat, m);
  // Stickers stop here: they get neither link handling nor an automatic answer.
  if (sticker) return;
  // An edit raises the revision before calling the hook again, so the two calls for one message
  // can be told apart.
  if (linkHook_) linkHook_(m.id, m.revision, m.text);
  scheduleAnswerLocked(*chat, userId, text);
}

// Creates a poll in a chat that is not direct. The question doubles as the message text, and the
// whole poll is checked before anything is stored.
void ChatService::createPoll(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string tag = getString(cmd, "clientTag");
  const std::string replyTo = getString(cmd, "replyTo");
  const std::string& userId = turn.from.userId;
  Conversation* chat = conversationLocked(room);
  if (chat == nullptr || !canSeeLocked(userId, *chat)) return replyError(turn, "createPoll", "Чат недоступен", tag);
  if (chat->kind == Conversation::Kind::Direct) {
    return replyError(turn, "createPoll", "Опросы недоступны в личных чатах", tag);
  }
  if (auto refusal = writeRefusalLocked(userId, *chat); !refusal.empty()) return replyError(turn, "createPoll", refusal, tag);
  auto it = cmd.find("poll");
  if (it == cmd.end() || !it->value().is_object()) return replyError(turn, "createPoll", "Некорректный опрос", tag);
  const auto& p = it->value().get_object();
  Poll poll;
  poll.question = trimmed(getString(p, "question"));
  poll.anonymous = getBool(p, "anonymous").value_or(false);
  auto options = getStrings(p, "options");
  if (!textFits(poll.question, 200)) {
    return replyError(turn, "createPoll", "Введите вопрос длиной от 1 до 200 символов.", tag);
  }
  if (!options || options->size() < 2 || options->size() > 10) {
    return replyError(turn, "createPoll", "В опросе должно быть от 2 до 10 вариантов ответа", tag);
  }
  std::set<std::string> seen;
  for (const auto& option : *options) {
    if (!textFits(option, 100)) return replyError(turn, "createPoll", "Введите от 1 до 100 символов.", tag);
    // Options are compared trimmed and in lower case, so "Да" and " да " count as the same answer
    // and the poll is refused. The stored option is trimmed but keeps its own case.
    if (!seen.insert(foldCase(trimmed(option))).second) {
      return replyError(turn, "createPoll", "Варианты ответа должны отличаться.", tag);
    }
    poll.options.push_back(trimmed(option));
  }
  if (!replyTo.empty()) {
    const ChatMessage* source = messageLocked(replyTo);
    if (source == nullptr || source->room != room) return replyError(turn, "createPoll", "Исходное сообщение недоступно", tag);
  }
  // The question is copied into the text here, before the next line moves the poll into the
  // message and leaves the local one unusable.
  ChatMessage& m = appendMessageLocked(*chat, userId, poll.question);
  m.poll = std::move(poll);
  m.clientTag = tag;
  m.replyTo = replyTo;
  announceMessageLocked(*chat, m);
}

void ChatService::votePoll(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string& userId = turn.from.userId;
  const Conversation* chat = conversationLocked(room);
  ChatMessage* m = messageLocked(getString(cmd, "messageId"));
  if (chat == nullptr || !canSeeLocked(userId, *chat) || m == nullptr || m->room != room || !m->poll) {
    return replyError(turn, "votePoll", "Опрос не найден");
  }
  auto choice = getInt(cmd, "choice");
  // The choice is a zero-based index: with three options 0, 1 and 2 are accepted. Checking the
  // 64-bit value first means the later cast to int cannot change it.
  if (!choice || *choice < 0 || *choice >= static_cast<std::int64_t>(m->poll->options.size())) {
    return replyError(turn, "votePoll", "Такого варианта нет");
  }
  // Votes are keyed by user, so voting again replaces the earlier choice instead of adding a
  // second vote.
  m->poll->votes[userId] = static_cast<int>(*choice);
  touch("message", m->id);
  for (const auto& member : audienceLocked(*chat)) {
    if (const ChatUser* viewer = userLocked(member)) {
      sendToUserLocked(member, json::object{{"type", "pollUpdated"},
                                            {"room", room},
                                            {"messageId", m->id},
                                            {"poll", pollLocked(*viewer, *m)}});
    }
  }
}

// Changes the text of the user's own message. Attachments, polls and forwarded messages cannot be
// edited. Every outcome is reported as messageEditResult, where an empty error means success.
void ChatService::editMessage(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string text = getString(cmd, "text");
  const std::string tag = getString(cmd, "clientTag");
  const std::string& userId = turn.from.userId;
  auto result = [&](std::string_view error) {
    reply(turn, json::object{{"type", "messageEditResult"}, {"request", tag}, {"error", error}});
  };
  const Conversation* chat = conversationLocked(room);
  ChatMessage* m = messageLocked(getString(cmd, "messageId"));
  if (chat == nullptr || m == nullptr || m->room != room || !canSeeLocked(userId, *chat) || !visibleLocked(userId, *m) ||
      m->author != userId || m->attachment || m->poll || m->forwardedFrom) {
    return result("Сообщение недоступно для редактирования");
  }
  if (!writeRefusalLocked(userId, *chat).empty()) return result("Сообщение недоступно для редактирования");
  // Counted from the time of sending, which an edit does not change, so repeated edits do not
  // extend the window.
  if (clock_.unixMillis() - m->time > kEditWindowMillis) {
    return result("Сообщение можно редактировать только в течение двух минут после отправки");
  }
  // The client names the revision it was editing. If two windows both show revision 3, the first
  // edit makes it 4 and the second, still sending "3", is refused instead of overwriting the newer
  // text.
  if (getString(cmd, "request") != std::to_string(m->revision)) {
    return result("Сообщение уже изменено. Обновите чат и попробуйте снова");
  }
  if (!textFits(text, kMaxMessageCharacters)) return result("Сообщение должно содержать от 1 до 2000 символов");
  m->text = text;
  // Must follow the comparison above and precede the link hook and the events, which both carry
  // the new number.
  ++m->revision;
  m->preview.reset();  // it belonged to the old text
  touch("message", m->id);
  if (linkHook_) linkHook_(m->id, m->revision, m->text);
  result("");
  for (const auto& member : audienceLocked(*chat)) {
    const ChatUser* viewer = userLocked(member);
    if (viewer == nullptr || !visibleLocked(member, *m)) continue;
    json::object e{{"type", "messageEdited"}, {"room", room},         {"messageId", m->id},
                   {"text", m->text},        {"revision", m->revision}, {"quote", quoteLocked(*m)}};
    if (chat->kind == Conversation::Kind::Direct) e["directChat"] = directRecordLocked(*viewer, *chat);
    sendToUserLocked(member, e);
  }
}

bool ChatService::canDeleteForAllLocked(const std::string& userId, const Conversation& chat, const ChatMessage& m) const {
  return m.author == userId || ownsChannelLocked(userId, chat);
}

void ChatService::deleteMessage(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string& userId = turn.from.userId;
  Conversation* chat = conversationLocked(room);
  ChatMessage* m = messageLocked(getString(cmd, "messageId"));
  if (chat == nullptr || m == nullptr || m->room != room || !canSeeLocked(userId, *chat) || !visibleLocked(userId, *m)) {
    return replyError(turn, "deleteChatMessage", "Сообщение не найдено");
  }
  // Captures m and chat by reference, so it reads whatever m points to when called. That is what
  // lets the same helper work after the message has left messages_.
  auto deletedFor = [&](const std::string& member) {
    const ChatUser* viewer = userLocked(member);
    if (viewer == nullptr) return;
    json::object e{{"type", "messageDeleted"}, {"room", room}, {"messageId", m->id}, {"unread", unreadLocked(member, *chat)}};
    if (chat->kind == Conversation::Kind::Direct) e["directChat"] = directRecordLocked(*viewer, *chat);
    sendToUserLocked(member, e);
  };
  // Hiding a message for oneself needs no right beyond seeing it. The message stays stored, and
  // only this account is told.
  if (getBool(cmd, "selfOnly").value_or(false)) {
    m->hiddenFor.insert(userId);
    touch("message", m->id);
    deletedFor(userId);
    return;
  }
  if (!canDeleteForAllLocked(userId, *chat, *m)) {
    return replyError(turn, "deleteChatMessage", "Недостаточно прав для удаления сообщения");
  }
  // Removed first, so the unread counts in the events no longer count it.
  const std::string id = m->id;
  // Copied before the message is moved out. Members who had already hidden it are not told of a
  // deletion they would not notice.
  std::set<std::string> hidden = m->hiddenFor;
  std::erase(chat->messages, id);
  ChatMessage removed = std::move(*m);
  messages_.erase(id);
  // The stored object is gone after the erase, so m is pointed at the local copy; deletedFor still
  // reads the id through it.
  m = &removed;
  touch("message", id);
  touch("conversation", chat->id);
  for (const auto& member : audienceLocked(*chat)) {
    if (!hidden.contains(member)) deletedFor(member);
  }
}

// Copies up to 100 messages into another chat, in the order the client listed them. It is all or
// nothing at the checking stage: one missing or hidden message refuses the whole command before
// anything is appended.
void ChatService::forwardMessages(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string tag = getString(cmd, "clientTag");
  const std::string to = getString(cmd, "to");
  const std::string target = getString(cmd, "targetRoomId");
  const std::string& userId = turn.from.userId;
  auto result = [&](std::string_view error) {
    reply(turn, json::object{{"type", "messagesForwarded"}, {"request", tag}, {"error", error}});
  };
  const Conversation* source = conversationLocked(room);
  auto ids = getStrings(cmd, "messageIds");
  if (source == nullptr || !canSeeLocked(userId, *source)) return result("Чат недоступен");
  if (!ids || ids->empty() || ids->size() > kMaxForward) return result("Выберите от 1 до 100 сообщений");
  std::vector<const ChatMessage*> originals;
  for (const auto& id : *ids) {
    const ChatMessage* m = messageLocked(id);
    if (m == nullptr || m->room != room || !visibleLocked(userId, *m)) return result("Сообщение недоступно");
    originals.push_back(m);
  }
  Conversation* destination = nullptr;
  // A user in "to" takes precedence over targetRoomId, and must be among the sender's friends.
  if (!to.empty()) {
    ChatUser* me = userLocked(userId);
    if (me == nullptr || !me->friends.contains(to)) return result("Чат недоступен");
    destination = &directChatLocked(userId, to);
  } else {
    destination = conversationLocked(target);
    if (destination == nullptr || !canSeeLocked(userId, *destination)) return result("Чат недоступен");
  }
  if (auto refusal = writeRefusalLocked(userId, *destination); !refusal.empty()) return result(refusal);
  // A retry of a forward that already happened is not repeated.
  for (const auto& id : destination->messages) {
    const ChatMessage* m = messageLocked(id);
    // All copies of one forward carry the same tag, so finding any one of them is enough.
    // Requiring forwardedFrom keeps an ordinary message with that tag from being mistaken for the
    // forward.
    if (!tag.empty() && m != nullptr && m->author == userId && m->forwardedFrom && m->clientTag == tag) return result("");
  }
  // The copies are finished before the first append, so the pointers in originals are no longer
  // read once messages_ starts to grow.
  std::vector<ChatMessage> copies;
  for (const ChatMessage* original : originals) {
    ChatMessage copy;
    copy.text = original->text;
    copy.attachment = original->attachment;
    copy.preview = original->preview;  // the same text, so the same preview: nothing to fetch
    // A poll is forwarded as plain text holding its question; the options and votes stay behind.
    if (original->poll) copy.text = original->poll->question;
    const ChatUser* author = userLocked(original->author);
    // A chain keeps the first author's name: if B forwards A's message and C forwards that copy,
    // it still names A. When the author no longer has a user record the name is empty but still
    // set, so the copy counts as forwarded and cannot be edited.
    copy.forwardedFrom = original->forwardedFrom ? *original->forwardedFrom : (author ? author->name : std::string());
    copies.push_back(std::move(copy));
  }
  for (auto& copy : copies) {
    ChatMessage& m = appendMessageLocked(*destination, userId, copy.text);
    m.attachment = copy.attachment;
    m.preview = copy.preview;
    m.forwardedFrom = copy.forwardedFrom;
    m.clientTag = tag;
    announceMessageLocked(*destination, m);
  }
  result("");
}

// Sets, replaces or removes the user's single reaction to a message; empty text removes it. Other
// values have to match an entry of kReactions exactly.
void ChatService::setReaction(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string emoji = getString(cmd, "text");
  const std::string& userId = turn.from.userId;
  const Conversation* chat = conversationLocked(room);
  ChatMessage* m = messageLocked(getString(cmd, "messageId"));
  if (chat == nullptr || m == nullptr || m->room != room || !canSeeLocked(userId, *chat) || !visibleLocked(userId, *m)) {
    return replyError(turn, "setReaction", "Сообщение не найдено");
  }
  if (!emoji.empty() && std::find(std::begin(kReactions), std::end(kReactions), emoji) == std::end(kReactions)) {
    return replyError(turn, "setReaction", "Такой реакции нет");
  }
  if (emoji.empty()) {
    m->reactions.erase(userId);
  } else {
    m->reactions[userId] = emoji;
    // Reacting to one's own message raises no unseen mark; the author clears the mark through
    // viewReactions.
    if (m->author != userId) m->reactionsUnseen = true;
  }
  touch("message", m->id);
  for (const auto& member : audienceLocked(*chat)) {
    const ChatUser* viewer = userLocked(member);
    if (viewer == nullptr || !visibleLocked(member, *m)) continue;
    // "play" is true when a reaction was set and false when one was removed.
    sendToUserLocked(member, json::object{{"type", "reactionsUpdated"},
                                          {"room", room},
                                          {"messageId", m->id},
                                          {"reactions", reactionsLocked(*viewer, *m)},
                                          {"play", !emoji.empty()}});
  }
}

// Clears the unseen mark on the user's own message. If there is nothing to clear, it returns
// without a reply or an error, so repeated calls do no harm.
void ChatService::viewReactions(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string& userId = turn.from.userId;
  ChatMessage* m = messageLocked(getString(cmd, "messageId"));
  if (m == nullptr || m->room != room || m->author != userId || !m->reactionsUnseen) return;
  m->reactionsUnseen = false;
  touch("message", m->id);
  // The account's other windows drop the unseen mark too.
  sendToUserLocked(userId, json::object{{"type", "reactionsUpdated"},
                                        {"room", room},
                                        {"messageId", m->id},
                                        {"reactions", reactionsLocked(users_.at(userId), *m)},
                                        {"play", false}});
}

void ChatService::directActivity(Turn& turn, const json::object& cmd) {
  const std::string room = getString(cmd, "room");
  const std::string activity = getString(cmd, "activity");
  const std::string& userId = turn.from.userId;
  const Conversation* chat = conversationLocked(room);
  if (chat == nullptr || chat->kind != Conversation::Kind::Direct || !canSeeLocked(userId, *chat)) {
    return replyError(turn, "directActivity", "Чат недоступен");
  }
  if (!validActivity(activity)) return replyError(turn, "directActivity", "Неизвестное действие");
  // The code treats a direct chat as having two members, so whichever is not the sender receives
  // the event.
  const std::string& other = chat->members[0] == userId ? chat->members[1] : chat->members[0];
  sendToUserLocked(other, json::object{{"type", "directActivity"},
                                       {"room", room},
                                       {"activity", activity},
                                       {"ttlMs", activity.empty() ? 0 : kActivityTtlMillis}});
}

// Schedules an automatic reply in a direct chat whose other member has answersDirectMessages set:
// a typing notice after 600 ms, then the answer after 1800 ms. The answer is stored directly and
// does not go through message(), so it cannot trigger another automatic answer, even between two
// such users.
void ChatService::scheduleAnswerLocked(const Conversation& chat, const std::string& author, const std::string& text) {
  if (chat.kind != Conversation::Kind::Direct || chat.service) return;
  const std::string& other = chat.members[0] == author ? chat.members[1] : chat.members[0];
  const ChatUser* responder = userLocked(other);
  if (responder == nullptr || !responder->answersDirectMessages) return;
  // Chosen now, after the incoming message has been appended, so the count used to rotate the
  // phrases includes it.
  const std::string answer = answerTo(text, chat.messages.size());
  const std::string room = chat.id;
  // The strings are captured by value because the references passed in may be gone when the timer
  // fires. The callback runs outside any command, so it locks mu_ itself.
  scheduler_.after(std::chrono::milliseconds(600), [this, room, other, author] {
    std::lock_guard lock(mu_);
    actedLocked(other);
    // The 4000 ms ttl covers the 1200 ms until the answer, and lets the notice expire if the
    // second callback gives up.
    sendToUserLocked(author, json::object{{"type", "directActivity"}, {"room", room}, {"activity", "typing"}, {"ttlMs", 4000}});
  });
  scheduler_.after(std::chrono::milliseconds(1800), [this, room, other, author, answer] {
    std::lock_guard lock(mu_);
    // The chat is looked up again by id, and the right to write checked again, because either may
    // have changed during the delay.
    Conversation* c = conversationLocked(room);
    if (c == nullptr || !writeRefusalLocked(other, *c).empty()) return;
    // The demo friend reads what it answers.
    const std::int64_t old = c->readSeq[other];
    // The old mark is saved just before, since afterReadLocked needs both ends of the range. This
    // also comes before the answer is appended, so lastSeq still belongs to the messages being
    // answered.
    c->readSeq[other] = c->lastSeq;
    afterReadLocked(*c, other, old);
    // An empty activity ends the typing notice just before the answer arrives.
    sendToUserLocked(author, json::object{{"type", "directActivity"}, {"room", room}, {"activity", ""}, {"ttlMs", 0}});
    ChatMessage& m = appendMessageLocked(*c, other, answer);
    announceMessageLocked(*c, m);
    actedLocked(other);
    persistLocked();
  });
}

}  // namespace mervik::devserver
