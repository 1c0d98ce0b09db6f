// The chat server as clients see it: the handshake, "state", friends, direct chats, messages
// with receipts, history paging, edits, deletion, reactions, typing and presence.

#include <gtest/gtest.h>

#include "devserver_fixture.hpp"

namespace mervik::test {
namespace {

// Adds two things to the shared server fixture: a befriended, connected pair with an open direct
// chat, and a matcher for message texts. The tests send JSON commands through one client and wait
// for the events that either side gets, so an event left unread by one step can be picked up by a
// later expect of the same type.
class ChatTest : public DevServerFixture {
 protected:
  // Two friends, both connected, with their first states read.
  struct Pair {
    // Side a opens the direct chat in friends(), side b never does; tests that need b's view of
    // the history send "browse" themselves.
    Account a;
    Account b;
    std::unique_ptr<ChatClient> ca;
    std::unique_ptr<ChatClient> cb;
    std::string dm;
  };
  // Befriends the accounts before either connects, then opens the chat from a's side. The room id
  // is not computed here: it is taken from the first state whose "chatRoom" is no longer empty.
  Pair friends() {
    Pair p{account("a@example.org", "Анна"), account("b@example.org", "Борис"), nullptr, nullptr, {}};
    befriend(p.a, p.b);
    p.ca = chat(p.a);
    p.cb = chat(p.b);
    p.ca->state();
    p.cb->state();
    p.ca->send({{"type", "openDirect"}, {"to", p.b.memberId}});
    auto state = p.ca->state([](const json::object& s) { return !str(s, "chatRoom").empty(); });
    p.dm = str(state, "chatRoom");
    EXPECT_TRUE(p.dm.starts_with("dm-"));
    // Opening the chat also brings its history. It is taken here so that the next
    // expect("history") on this client meets the answer to the test's own "browse".
    p.ca->expect("history");
    return p;
  }

  // Matches a "message" event by its text. The text is captured by value because the returned
  // function outlives the argument, which is a temporary string when a literal is passed.
  static std::function<bool(const json::object&)> textIs(const std::string& text) {
    return [text](const json::object& e) { return str(e.at("message").as_object(), "text") == text; };
  }
};

TEST_F(ChatTest, HandshakeAsksNewAccountsForANickname) {
  const Account a = account("new@example.org");
  // Filled in by connect even when it returns no client, which is how the refusals below are told
  // apart.
  int status = 0;
  // The account was made without a nickname and none is offered, so the answer is 409 and not a
  // connection.
  EXPECT_EQ(ChatClient::connect(server().chatUrl(), a.token, "", &status), nullptr);
  EXPECT_EQ(status, 409);
  // %09 is an encoded tab: a control character makes the nickname invalid, which is 400 and not
  // the 409 of a missing one.
  EXPECT_EQ(ChatClient::connect(server().chatUrl(), a.token, "a%09b", &status), nullptr);
  EXPECT_EQ(status, 400);
  // 33 characters are too many for a nickname. The refused attempts leave the account without one,
  // so the valid nickname further down still takes effect.
  EXPECT_EQ(ChatClient::connect(server().chatUrl(), a.token, std::string(33, 'x'), &status), nullptr);
  EXPECT_EQ(status, 400);
  // A good nickname does not help when the token is unknown.
  EXPECT_EQ(ChatClient::connect(server().chatUrl(), "not-a-token", "Name", &status), nullptr);
  EXPECT_EQ(status, 401);

  // The nickname travels percent-encoded as UTF-8: ten bytes, two for each of the five letters.
  // The state below must show it decoded.
  auto client = ChatClient::connect(server().chatUrl(), a.token, "%D0%9D%D0%BE%D0%B2%D1%8B%D0%B9", &status);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(status, 101);
  EXPECT_EQ(client->handshake().headers.get("X-Mervik-Presence").value_or(""), "1");
  auto state = client->state();
  EXPECT_EQ(str(state, "name"), "Новый");
  EXPECT_EQ(str(state, "subject"), a.id);
  const std::string friendId = str(state, "friendId");
  // An assertion and not an expectation, since the next line reads the first character. With eight
  // digits and no leading zero the ids run from 10000000 to 99999999.
  ASSERT_EQ(friendId.size(), 8u);
  EXPECT_NE(friendId[0], '0');
  EXPECT_TRUE(std::all_of(friendId.begin(), friendId.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_FALSE(str(state, "fileKey").empty());
  for (const char* flag : {"messageReceipts", "messageEditing", "messageReactions", "polls", "directActivity",
                           "friendIdRotation", "declineAllFriendRequests"}) {
    EXPECT_TRUE(state.at(flag).as_bool()) << flag;
  }
  EXPECT_TRUE(state.at("chatRoom").is_string());
  EXPECT_TRUE(state.at("avatars").is_object());
  // The service account's chat greets every new user and cannot be answered.
  auto chats = objects(state, "directChats");
  // Must hold before chats[0] is read; a new account has this one chat and no others.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_TRUE(chats[0].at("service").as_bool());
  EXPECT_FALSE(chats[0].at("canWrite").as_bool());

  // Once the account exists the nickname is no longer needed.
  client.reset();
  EXPECT_NE(ChatClient::connect(server().chatUrl(), a.token, "", &status), nullptr);
  EXPECT_EQ(status, 101);
}

TEST_F(ChatTest, HandshakeChecksTheConnectionKey) {
  // The connection key is among the options a server starts with, so the running one has to be
  // stopped and started again with it.
  stopServer();
  devserver::DevServerOptions options;
  options.connectionKey = "the-key";
  startServer(options);
  const Account a = account("key@example.org", "Ключ");
  int status = 0;
  // The token is valid and the account already has a nickname, so only the connection key can be
  // the reason for the 403. A missing key and a wrong one get the same status.
  EXPECT_EQ(ChatClient::connect(server().chatUrl(), a.token, "", &status), nullptr);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(ChatClient::connect(server().chatUrl(), a.token, "", &status, {{"Authorization", "Bearer wrong"}}), nullptr);
  EXPECT_EQ(status, 403);
  EXPECT_NE(ChatClient::connect(server().chatUrl(), a.token, "", &status, {{"Authorization", "Bearer the-key"}}), nullptr);
}

TEST_F(ChatTest, FriendRequestsByPublicId) {
  const Account a = account("a@example.org", "Анна");
  const Account b = account("b@example.org", "Борис");
  const Account c = account("c@example.org", "Вера");
  auto ca = chat(a);
  auto cb = chat(b);
  ca->state();
  cb->state();

  struct Refusal {
    std::string friendId;
    std::string text;
  };
  // A well-formed id that nobody holds. While it equals one of the three real ids the last digit
  // goes up by one, so it ends at 10000003 at the latest and stays a number of eight digits.
  std::string unknown = "10000000";
  while (unknown == a.friendId || unknown == b.friendId || unknown == c.friendId) unknown[7]++;
  // The sender's own id has its own error text. An unused id and one with a leading zero, which no
  // account gets, are both simply not found.
  for (const auto& r : std::vector<Refusal>{{a.friendId, "самого себя"}, {unknown, "не найден"}, {"00000000", "не найден"}}) {
    ca->send({{"type", "friend"}, {"friendId", r.friendId}});
    auto error = ca->expect("error");
    EXPECT_EQ(str(error, "command"), "friend");
    EXPECT_NE(str(error, "text").find(r.text), std::string::npos) << str(error, "text");
  }

  ca->send({{"type", "friend"}, {"friendId", b.friendId}});
  // "outgoing" lists plain friend ids, while "requests" and "friends" hold objects.
  auto requested = ca->state([&](const json::object& s) { return !s.at("outgoing").as_array().empty(); });
  EXPECT_EQ(requested.at("outgoing").as_array().at(0).as_string(), b.friendId);
  // Repeating a request that is still pending is an error, not a second request.
  ca->send({{"type", "friend"}, {"friendId", b.friendId}});
  EXPECT_NE(str(ca->expect("error"), "text").find("уже отправлена"), std::string::npos);

  auto incoming = cb->state([](const json::object& s) { return !objects(s, "requests").empty(); });
  auto requests = objects(incoming, "requests");
  EXPECT_EQ(str(requests[0], "id"), a.memberId);
  EXPECT_EQ(str(requests[0], "friendId"), a.friendId);
  EXPECT_EQ(str(requests[0], "name"), "Анна");

  // Accepting takes the member id, the "id" of the entry in "requests"; sending a request took the
  // public friend id. The two are not interchangeable.
  cb->send({{"type", "acceptFriend"}, {"to", a.memberId}});
  auto accepted = cb->state([](const json::object& s) { return !objects(s, "friends").empty(); });
  // The same state that first shows the friend must no longer show the request, so a client never
  // sees both at once.
  EXPECT_TRUE(objects(accepted, "requests").empty());
  auto friendOfB = objects(accepted, "friends").at(0);
  EXPECT_EQ(str(friendOfB, "id"), a.memberId);
  EXPECT_TRUE(friendOfB.at("online").as_bool());
  auto forA = ca->state([](const json::object& s) { return !objects(s, "friends").empty(); });
  EXPECT_TRUE(forA.at("outgoing").as_array().empty());

  // A declined request, a declined-all and a removal.
  auto cc = chat(c);
  cc->state();
  cc->send({{"type", "friend"}, {"friendId", a.friendId}});
  // Waits until the request has arrived. Without this the decline could be handled before there is
  // anything to decline.
  ca->state([](const json::object& s) { return !objects(s, "requests").empty(); });
  ca->send({{"type", "declineAllFriendRequests"}});
  ca->state([](const json::object& s) { return objects(s, "requests").empty(); });
  // The sender learns of the decline by the request leaving its "outgoing" list.
  cc->state([](const json::object& s) { return s.at("outgoing").as_array().empty(); });

  // Removal works on both sides: a removes b, and it is b's list that is checked. The second
  // removal then fails because there is no friendship left.
  ca->send({{"type", "removeFriend"}, {"to", b.memberId}});
  cb->state([](const json::object& s) { return objects(s, "friends").empty(); });
  ca->send({{"type", "removeFriend"}, {"to", b.memberId}});
  EXPECT_EQ(str(ca->expect("error"), "command"), "removeFriend");
}

TEST_F(ChatTest, FriendsExchangeMessagesWithReceipts) {
  auto p = friends();
  const std::string tag = "0123456789abcdef01234567";
  // The client tag is chosen by the sender. It comes back in the echo, so the client can match the
  // server's message to the one it sent, and it marks a retry further down.
  p.ca->send({{"type", "message"}, {"room", p.dm}, {"text", "Привет, Борис!"}, {"clientTag", tag}});

  auto echo = p.ca->expect("message", textIs("Привет, Борис!"));
  // Refers into echo, which therefore has to stay alive as long as this is used.
  const auto& mine = echo.at("message").as_object();
  EXPECT_TRUE(echo.at("mine").as_bool());
  EXPECT_EQ(str(mine, "clientTag"), tag);
  EXPECT_EQ(str(mine, "receipt"), "sent");
  EXPECT_EQ(str(mine, "author"), p.a.memberId);
  // Only the recipient is asked to confirm delivery; the author's own echo carries no such flag.
  EXPECT_FALSE(echo.contains("confirmDelivery"));
  const std::string id = str(mine, "id");

  auto received = p.cb->expect("message", textIs("Привет, Борис!"));
  EXPECT_FALSE(received.at("mine").as_bool());
  EXPECT_TRUE(received.at("confirmDelivery").as_bool());
  EXPECT_EQ(received.at("unread").as_int64(), 1);
  const auto& theirs = received.at("message").as_object();
  // The receipt and the client tag are the author's business and are left out of the copy sent to
  // the other side.
  EXPECT_FALSE(theirs.contains("receipt"));
  EXPECT_FALSE(theirs.contains("clientTag"));
  EXPECT_EQ(str(theirs, "friendId"), p.a.friendId);
  EXPECT_EQ(str(received.at("directChat").as_object(), "id"), p.dm);

  // A retry with the same tag is answered with the original, not a second message.
  p.ca->send({{"type", "message"}, {"room", p.dm}, {"text", "Привет, Борис!"}, {"clientTag", tag}});
  EXPECT_EQ(str(p.ca->expect("message").at("message").as_object(), "id"), id);
  // The retry must not reach the recipient: nothing may arrive within the quiet period.
  EXPECT_FALSE(p.cb->waitFor("message", {}, kQuiet).has_value());

  // Delivery is confirmed for a list of ids, reading with a single one. The author gets a
  // "messageReceipt" with a list of ids in both cases.
  p.cb->send({{"type", "delivered"}, {"room", p.dm}, {"messageIds", json::array{id}}});
  auto delivered = p.ca->expect("messageReceipt");
  EXPECT_EQ(str(delivered, "receipt"), "delivered");
  EXPECT_EQ(delivered.at("messageIds").as_array().at(0).as_string(), id);

  p.cb->send({{"type", "read"}, {"room", p.dm}, {"messageId", id}});
  auto read = p.ca->expect("messageReceipt");
  EXPECT_EQ(str(read, "receipt"), "read");
  EXPECT_EQ(read.at("messageIds").as_array().at(0).as_string(), id);
  // The reader gets the new count as an event of its own: one unread message before, none now.
  EXPECT_EQ(p.cb->expect("unread").at("unread").as_int64(), 0);

  // The receipt shows in the history too, and a reply carries its quote.
  p.cb->send({{"type", "message"}, {"room", p.dm}, {"text", "И тебе привет"}, {"replyTo", id}});
  auto reply = p.ca->expect("message", textIs("И тебе привет"));
  EXPECT_EQ(str(reply.at("message").as_object(), "replyTo"), id);
  EXPECT_EQ(str(reply.at("message").as_object().at("quote").as_object(), "text"), "Привет, Борис!");
  p.ca->send({{"type", "browse"}, {"room", p.dm}});
  auto history = p.ca->expect("history");
  auto messages = objects(history, "messages");
  auto first = findById(messages, id);
  // The optional is dereferenced on the next line, so a missing message has to end the test here.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(str(*first, "receipt"), "read");

  // Each command is paired with a part of the error text it must cause. Three spaces count as an
  // empty text, and 2001 characters are one more than allowed.
  const std::vector<std::pair<json::object, std::string>> refused = {
      {{{"type", "message"}, {"room", p.dm}, {"text", "   "}}, "от 1 до 2000"},
      {{{"type", "message"}, {"room", p.dm}, {"text", std::string(2001, 'x')}}, "от 1 до 2000"},
      {{{"type", "message"}, {"room", "dm-unknown"}, {"text", "x"}}, "недоступен"},
      {{{"type", "message"}, {"room", p.dm}, {"text", "x"}, {"replyTo", "nope"}}, "Исходное сообщение недоступно"},
  };
  for (const auto& [command, text] : refused) {
    p.ca->send(command);
    auto error = p.ca->expect("error");
    EXPECT_NE(str(error, "text").find(text), std::string::npos) << str(error, "text");
  }
}

TEST_F(ChatTest, HistoryNamesTheFirstUnreadMessage) {
  auto p = friends();
  std::vector<std::string> ids;
  // Both sides take each message before the next one is sent. That keeps ids in sending order and
  // leaves no old "message" events for the steps below.
  for (const std::string text : {"раз", "два", "три"}) {
    p.ca->send({{"type", "message"}, {"room", p.dm}, {"text", text}});
    ids.push_back(str(p.ca->expect("message", textIs(text)).at("message").as_object(), "id"));
    p.cb->expect("message", textIs(text));
  }
  // Opens the room and returns the history's "readThrough". In spite of its name the field holds
  // the id of the first unread message, and it is empty when there is none.
  auto readThrough = [](ChatClient& client, const std::string& room) {
    client.send({{"type", "browse"}, {"room", room}});
    return str(client.expect("history"), "readThrough");
  };
  // Nothing read yet: the first incoming message; the author has nothing unread.
  EXPECT_EQ(readThrough(*p.cb, p.dm), ids[0]);
  EXPECT_EQ(readThrough(*p.ca, p.dm), "");
  // Reading the first of three messages leaves two unread, so the marker moves on to the second.
  p.cb->send({{"type", "read"}, {"room", p.dm}, {"messageId", ids[0]}});
  EXPECT_EQ(p.cb->expect("unread").at("unread").as_int64(), 2);
  EXPECT_EQ(readThrough(*p.cb, p.dm), ids[1]);
  // The reader's own reply is never unread for the reader.
  p.cb->send({{"type", "message"}, {"room", p.dm}, {"text", "ответ"}});
  p.cb->expect("message", textIs("ответ"));
  // Reading the third message covers the second as well, so the count falls from two to zero. The
  // reader's own reply comes after the third and is not covered by this command, yet it does not
  // count.
  p.cb->send({{"type", "read"}, {"room", p.dm}, {"messageId", ids[2]}});
  EXPECT_EQ(p.cb->expect("unread").at("unread").as_int64(), 0);
  EXPECT_EQ(readThrough(*p.cb, p.dm), "");
}

TEST_F(ChatTest, HistoryPagesHoldFiftyMessagesWithCursors) {
  auto p = friends();
  // The messages go through the control API, which answers each request before the next is sent,
  // so m0 to m119 are stored in this order. It takes account ids here, not member ids.
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(http().post("/control/messages", {{"from", p.a.id}, {"to", p.b.id}, {"text", "m" + std::to_string(i)}}).status,
              200);
  }
  p.cb->send({{"type", "browse"}, {"room", p.dm}});
  auto history = p.cb->expect("history");
  auto page = objects(history, "messages");
  // The first page holds the newest 50 of 120, oldest first: m70 to m119.
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(str(page.front(), "text"), "m70");
  EXPECT_EQ(str(page.back(), "text"), "m119");
  EXPECT_TRUE(history.at("confirmDelivery").as_bool());
  // The cursor for the next older page. It is handed back unchanged as "request", and an empty one
  // means that nothing older is left.
  std::string cursor = str(history, "before");
  ASSERT_FALSE(cursor.empty());

  std::vector<std::string> seen;
  for (const auto& m : page) seen.push_back(str(m, "text"));
  // After the first page 70 messages remain: a full page with m20 to m69, then the last 20, m0 to
  // m19.
  for (std::size_t expected : {50u, 20u}) {
    p.cb->send({{"type", "olderHistory"}, {"room", p.dm}, {"request", cursor}});
    auto older = p.cb->expect("historyPage");
    // The answer names the cursor it belongs to, so a client can tell which request a page
    // answers.
    EXPECT_EQ(str(older, "requestedBefore"), cursor);
    auto messages = objects(older, "messages");
    ASSERT_EQ(messages.size(), expected);
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(str(m, "text"));
    // Each page is older than all that was seen so far but is itself in time order, so it goes in
    // front as a block. The final check then finds gaps, repeats and wrong order alike.
    seen.insert(seen.begin(), texts.begin(), texts.end());
    cursor = str(older, "before");
  }
  EXPECT_TRUE(cursor.empty());
  ASSERT_EQ(seen.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], "m" + std::to_string(i));

  // A cursor that matches nothing is refused, not answered with an empty page.
  p.cb->send({{"type", "olderHistory"}, {"room", p.dm}, {"request", "gone"}});
  EXPECT_EQ(str(p.cb->expect("error"), "command"), "olderHistory");
}

TEST_F(ChatTest, EditsWithinTwoMinutesOnly) {
  auto p = friends();
  p.ca->send({{"type", "message"}, {"room", p.dm}, {"text", "черновик"}});
  const std::string id = str(p.ca->expect("message").at("message").as_object(), "id");
  p.cb->expect("message");

  // Sends an edit and returns its error, empty on success. The revision the editor last saw goes
  // out as "request", but the result's "request" holds the client tag, so the answer is matched by
  // the tag.
  auto edit = [&](ChatClient& c, const std::string& revision, const std::string& tag, const std::string& text) {
    c.send({{"type", "editChatMessage"}, {"room", p.dm}, {"messageId", id}, {"text", text}, {"request", revision},
            {"clientTag", tag}});
    auto result = c.expect("messageEditResult", [&](const json::object& e) { return str(e, "request") == tag; });
    return str(result, "error");
  };
  // An unedited message has revision 0; this edit raises it to 1.
  EXPECT_EQ(edit(*p.ca, "0", "t1", "исправлено"), "");
  auto edited = p.cb->expect("messageEdited");
  EXPECT_EQ(str(edited, "text"), "исправлено");
  EXPECT_EQ(edited.at("revision").as_int64(), 1);
  // The event also brings the new quote, so replies that show this message can be updated with it.
  EXPECT_EQ(str(edited.at("quote").as_object(), "text"), "исправлено");

  EXPECT_NE(edit(*p.ca, "0", "t2", "снова"), "");     // the revision moved on
  EXPECT_NE(edit(*p.cb, "1", "t3", "чужое"), "");     // not the author
  EXPECT_NE(edit(*p.ca, "1", "t4", " "), "");         // empty
  // Moves the server's clock one second past the two minutes, with no real waiting. The three
  // refused edits left the revision at 1, so the last edit fails for its age and not for a stale
  // revision.
  server().clock().advance(std::chrono::seconds(121));
  EXPECT_NE(edit(*p.ca, "1", "t5", "поздно").find("двух минут"), std::string::npos);
}

TEST_F(ChatTest, DeletesForEveryoneOrForOneself) {
  auto p = friends();
  for (const char* text : {"первое", "второе"}) {
    p.ca->send({{"type", "message"}, {"room", p.dm}, {"text", text}});
    p.cb->expect("message", textIs(text));
  }
  p.ca->send({{"type", "browse"}, {"room", p.dm}});
  auto messages = objects(p.ca->expect("history"), "messages");
  // Guards the index below: with fewer than two messages size() - 2 would wrap around. History
  // runs oldest first, so the last two entries are the ones just sent.
  ASSERT_GE(messages.size(), 2u);
  const std::string first = str(messages[messages.size() - 2], "id");
  const std::string second = str(messages.back(), "id");

  // Without "selfOnly" the deletion is meant for everyone, and b is not the author of this
  // message.
  p.cb->send({{"type", "deleteChatMessage"}, {"room", p.dm}, {"messageId", first}});
  EXPECT_NE(str(p.cb->expect("error"), "text").find("Недостаточно прав"), std::string::npos);

  // Hides the message for b alone. b gets the usual "messageDeleted", while a must hear nothing.
  p.cb->send({{"type", "deleteChatMessage"}, {"room", p.dm}, {"messageId", first}, {"selfOnly", true}});
  auto hidden = p.cb->expect("messageDeleted");
  EXPECT_EQ(str(hidden, "messageId"), first);
  EXPECT_FALSE(p.ca->waitFor("messageDeleted", {}, kQuiet).has_value());

  p.ca->send({{"type", "deleteChatMessage"}, {"room", p.dm}, {"messageId", second}});
  EXPECT_EQ(str(p.ca->expect("messageDeleted"), "messageId"), second);
  auto gone = p.cb->expect("messageDeleted");
  EXPECT_EQ(str(gone, "messageId"), second);
  EXPECT_EQ(gone.at("unread").as_int64(), 0);  // the hidden one and the deleted one no longer count

  // The two histories now differ: b sees neither message, and a still has the one that b only hid.
  p.cb->send({{"type", "browse"}, {"room", p.dm}});
  auto bHistory = objects(p.cb->expect("history"), "messages");
  EXPECT_FALSE(findById(bHistory, first).has_value());
  EXPECT_FALSE(findById(bHistory, second).has_value());
  p.ca->send({{"type", "browse"}, {"room", p.dm}});
  auto aHistory = objects(p.ca->expect("history"), "messages");
  EXPECT_TRUE(findById(aHistory, first).has_value());
  EXPECT_FALSE(findById(aHistory, second).has_value());
}

TEST_F(ChatTest, ReactionsCountPerEmojiAndMarkTheAuthorUnseen) {
  auto p = friends();
  p.ca->send({{"type", "message"}, {"room", p.dm}, {"text", "смешно"}});
  const std::string id = str(p.ca->expect("message").at("message").as_object(), "id");
  p.cb->expect("message");

  // The emoji travels in "text"; an empty text takes the reaction back, as at the end of this
  // test.
  p.cb->send({{"type", "setReaction"}, {"room", p.dm}, {"messageId", id}, {"text", "😂"}});
  auto forB = p.cb->expect("reactionsUpdated");
  EXPECT_EQ(forB.at("reactions").as_object().at("counts").as_object().at("😂").as_int64(), 1);
  EXPECT_EQ(str(forB.at("reactions").as_object(), "mine"), "😂");
  EXPECT_TRUE(forB.at("play").as_bool());
  // The event is made for its recipient: the counts are shared, but "mine" is empty for a, who has
  // not reacted, and "unseen" tells the author that there is something new.
  auto forA = p.ca->expect("reactionsUpdated");
  EXPECT_EQ(str(forA.at("reactions").as_object(), "mine"), "");
  EXPECT_TRUE(forA.at("reactions").as_object().at("unseen").as_bool());

  // Viewing clears the mark and is answered with a fresh "reactionsUpdated".
  p.ca->send({{"type", "viewReactions"}, {"room", p.dm}, {"messageId", id}});
  EXPECT_FALSE(p.ca->expect("reactionsUpdated").at("reactions").as_object().at("unseen").as_bool());

  // Not every emoji is accepted as a reaction.
  p.cb->send({{"type", "setReaction"}, {"room", p.dm}, {"messageId", id}, {"text", "🦄"}});
  EXPECT_EQ(str(p.cb->expect("error"), "command"), "setReaction");
  p.cb->send({{"type", "setReaction"}, {"room", p.dm}, {"messageId", id}, {"text", ""}});
  // At zero the emoji leaves the counts altogether; no entry with 0 stays behind.
  EXPECT_TRUE(p.ca->expect("reactionsUpdated").at("reactions").as_object().at("counts").as_object().empty());
}

TEST_F(ChatTest, TypingReachesTheOtherSide) {
  auto p = friends();
  p.ca->send({{"type", "directActivity"}, {"room", p.dm}, {"activity", "typing"}});
  auto typing = p.cb->expect("directActivity");
  EXPECT_EQ(str(typing, "activity"), "typing");
  // The notice carries its own lifetime in milliseconds, so the other side can drop it without a
  // message that typing has stopped.
  EXPECT_GT(typing.at("ttlMs").as_int64(), 0);
  // The typing side gets no echo of its own activity.
  EXPECT_FALSE(p.ca->waitFor("directActivity", {}, kQuiet).has_value());
  p.ca->send({{"type", "directActivity"}, {"room", p.dm}, {"activity", "dancing"}});
  EXPECT_EQ(str(p.ca->expect("error"), "command"), "directActivity");
}

TEST_F(ChatTest, PresenceAwayAndOffline) {
  auto p = friends();
  // Each account has exactly one friend here, so the first entry is the other side.
  auto friendOf = [](const json::object& s) { return objects(s, "friends").at(0); };
  p.cb->send({{"type", "setAway"}, {"away", true}, {"idleMillis", 180000}});
  // Away is not offline: the friend is still online, and the time last seen is already given.
  auto away = p.ca->state([&](const json::object& s) { return friendOf(s).at("away").as_bool(); });
  EXPECT_TRUE(friendOf(away).at("online").as_bool());
  EXPECT_FALSE(str(friendOf(away), "lastSeenAt").empty());
  p.cb->send({{"type", "setAway"}, {"away", false}});
  p.ca->state([&](const json::object& s) { return !friendOf(s).at("away").as_bool(); });

  // Destroying the client closes b's only connection, which is what makes b offline.
  p.cb.reset();
  auto offline = p.ca->state([&](const json::object& s) { return !friendOf(s).at("online").as_bool(); });
  EXPECT_FALSE(str(friendOf(offline), "lastSeenAt").empty());

  // A client that connects while idle starts away.
  auto idle = ChatClient::connect(server().chatUrl(), p.b.token, "", nullptr, {{"X-Mervik-Idle-Millis", "150000"}}, "away=1");
  ASSERT_NE(idle, nullptr);
  EXPECT_TRUE(idle->state().at("away").as_bool());
  // One state must show both flags. The client came with an idle time of two and a half minutes
  // and never sent "setAway".
  p.ca->state([&](const json::object& s) { return friendOf(s).at("online").as_bool() && friendOf(s).at("away").as_bool(); });
}

TEST_F(ChatTest, EveryConnectionOfAnAccountGetsTheEvents) {
  auto p = friends();
  // A second connection of the same account; the first one stays open.
  auto second = chat(p.a);
  second->state();
  p.cb->send({{"type", "message"}, {"room", p.dm}, {"text", "обоим окнам"}});
  p.ca->expect("message", textIs("обоим окнам"));
  second->expect("message", textIs("обоим окнам"));
  second->send({{"type", "message"}, {"room", p.dm}, {"text", "из второго окна"}});
  // "mine" goes by account, not by connection: the first window did not send this message, yet it
  // is marked as its own.
  EXPECT_TRUE(p.ca->expect("message", textIs("из второго окна")).at("mine").as_bool());
  EXPECT_TRUE(second->expect("message", textIs("из второго окна")).at("mine").as_bool());
  EXPECT_FALSE(p.cb->expect("message", textIs("из второго окна")).at("mine").as_bool());
  EXPECT_EQ(str(http().get("/control/users?account=" + p.a.id).object(), "name"), "Анна");
}

TEST_F(ChatTest, OnlyFriendsWriteDirectMessages) {
  auto p = friends();
  p.cb->send({{"type", "removeFriend"}, {"to", p.a.memberId}});
  // The chat stays in the list after the friendship ends and only loses "canWrite". Waiting for
  // that state makes sure the removal has been handled before a writes.
  auto state = p.ca->state([&](const json::object& s) {
    auto chat = findById(objects(s, "directChats"), p.dm);
    return chat && !chat->at("canWrite").as_bool();
  });
  p.ca->send({{"type", "message"}, {"room", p.dm}, {"text", "ты тут?"}});
  EXPECT_NE(str(p.ca->expect("error"), "text").find("только друзья"), std::string::npos);
  // A former friend can't be reached by opening the chat anew either.
  p.ca->send({{"type", "openDirect"}, {"to", p.b.memberId}});
  EXPECT_EQ(str(p.ca->expect("error"), "command"), "openDirect");
}

TEST_F(ChatTest, TheControlApiActsAsAnotherUserAndRecordsCommands) {
  auto p = friends();
  // The command runs as b without using b's socket, and a gets the message as if b had sent it.
  auto acted = http().post("/control/commands",
                           {{"account", p.b.id}, {"command", {{"type", "message"}, {"room", p.dm}, {"text", "от бота"}}}});
  ASSERT_EQ(acted.status, 200) << acted.body;
  p.ca->expect("message", textIs("от бота"));

  auto pushed = http().post("/control/events", {{"account", p.a.id}, {"event", {{"type", "stickerPacksChanged"}}}});
  // Counts the connections reached; a has one.
  EXPECT_EQ(pushed.object().at("delivered").as_int64(), 1);
  p.ca->expect("stickerPacksChanged");

  auto recorded = http().get("/control/commands?account=" + p.a.id).object();
  const auto& commands = recorded.at("commands").as_array();
  ASSERT_FALSE(commands.empty());
  // The first command recorded for a is the "openDirect" that friends() sent, so setup commands
  // are in the record too.
  EXPECT_EQ(str(commands.at(0).as_object(), "type"), "openDirect");
}

}  // namespace
}  // namespace mervik::test
