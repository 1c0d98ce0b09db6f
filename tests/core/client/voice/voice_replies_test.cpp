// The uploads of transcribed voice-message text through the real client and the devserver's
// file connection: long answers go by POST to "voice-replies", anything else that long is
// refused, and the background transcription queue is asked only for an account that may ask.

#include <gtest/gtest.h>

#include "voice_session_fixture.hpp"

namespace mervik::test {
namespace {

class VoiceRepliesTest : public VoiceSessionTest {
 protected:
  // An "answerVoiceReply" of at least `size` bytes for a message in the room.
  std::string answer(std::size_t size, const std::string& messageId, char fill = 'a') {
    json::object command{{"type", "answerVoiceReply"}, {"room", room_}, {"messageId", messageId}, {"text", ""}};
    const std::size_t envelope = serializeJson(command).size();
    command["text"] = std::string(size > envelope ? size - envelope : 0, fill);
    return serializeJson(command);
  }
  std::string postMessage() {
    auto posted = http().post("/control/messages", {{"from", accounts_[1].id}, {"room", room_}, {"text", "голосовое"}});
    EXPECT_EQ(posted.status, 200) << posted.body;
    return str(posted.object(), "id");
  }
  // The commands of account 0 the server took that have `type`.
  std::vector<json::object> commandsOf(const std::string& type) {
    std::vector<json::object> out;
    for (auto& c : objects(http().get("/control/commands?account=" + accounts_[0].id).object(), "commands")) {
      if (str(c, "type") == type) out.push_back(std::move(c));
    }
    return out;
  }
  // The sizes of the long commands account 0 sent that the server took.
  std::vector<std::int64_t> oversized() {
    std::vector<std::int64_t> out;
    for (auto& c : objects(http().get("/control/commands?account=" + accounts_[0].id).object(), "commands")) {
      if (auto size = devserver::getInt(c, "oversized")) out.push_back(*size);
    }
    return out;
  }
  // Waits until the page got a "state" with a file key: the file connection exists.
  void waitFiles(VoiceClient& c) {
    ASSERT_TRUE(c.waitEvent("state", [](const json::object& s) { return !str(s, "fileKey").empty(); }));
  }
};

TEST_F(VoiceRepliesTest, ALongAnswerGoesThroughTheFileConnection) {
  auto a = member(0);
  waitFiles(*a);
  const std::string id = postMessage();
  const std::string command = answer(70'000, id);
  ASSERT_GT(command.size(), 65'536u);
  auto sent = a->client().Send(a->attempt(), command);
  ASSERT_TRUE(sent) << sent.error().text();
  // The server keeps so long a command as its size only.
  EXPECT_EQ(oversized(), std::vector<std::int64_t>{static_cast<std::int64_t>(command.size())});
}

TEST_F(VoiceRepliesTest, OnlyASoundVoiceReplyAnswerTravelsTheLongWay) {
  auto a = member(0);
  waitFiles(*a);
  const std::string id = postMessage();
  json::object message{{"type", "message"}, {"room", room_}, {"text", std::string(70'000, 'a')}};
  // The largest text, with another member that makes the command one byte too long.
  json::object padded{{"type", "answerVoiceReply"},
                      {"room", room_},
                      {"messageId", id},
                      {"text", std::string(524'288, 'a')},
                      {"pad", ""}};
  padded["pad"] = std::string(528'385 - serializeJson(padded).size(), 'p');
  ASSERT_EQ(serializeJson(padded).size(), 528'385u);
  json::object longText{
      {"type", "answerVoiceReply"}, {"room", room_}, {"messageId", id}, {"text", std::string(524'289, 'a')}};
  const std::string refused[] = {serializeJson(message), serializeJson(padded), serializeJson(longText),
                                 answer(70'000, id, '\t'), std::string(70'000, '{')};
  for (const std::string& command : refused) {
    auto sent = a->client().Send(a->attempt(), command);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "Некорректное сообщение");
  }
  EXPECT_TRUE(oversized().empty());
  // The largest answer is taken.
  padded["pad"].get_string().pop_back();
  const std::string largest = serializeJson(padded);
  ASSERT_EQ(largest.size(), 528'384u);
  auto sent = a->client().Send(a->attempt(), largest);
  EXPECT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(oversized(), std::vector<std::int64_t>{528'384});

  auto other = a->client().Send("another-attempt", answer(70'000, id));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Нет соединения с файловым буфером");
}

TEST_F(VoiceRepliesTest, TheBackgroundQueue) {
  auto a = member(0);
  waitFiles(*a);
  auto empty = a->client().BackgroundVoice(a->attempt(), "");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "null") << "nothing queued";

  // Without a connection the client makes the file connection itself.
  VoiceClient offline(server().chatUrl(), accounts_[1].token);
  const std::string id = postMessage();
  auto posted = offline.client().BackgroundVoice("background-attempt", answer(1000, id));
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(*posted, "null");
  auto taken = objects(http().get("/control/commands?account=" + accounts_[1].id).object(), "commands");
  EXPECT_TRUE(std::any_of(taken.begin(), taken.end(), [&](const json::object& c) {
    return str(c, "type") == "answerVoiceReply" && str(c, "messageId") == id;
  }));

  VoiceClient stranger(server().chatUrl(), "not-a-session");
  auto refused = stranger.client().BackgroundVoice("stranger", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Фоновая очередь недоступна");
}

TEST_F(VoiceRepliesTest, AnAccountThatMayNotAskGetsAnEmptyQueue) {
  for (auto mark : {+[](savedAccount& a) { a.Protected = true; }, +[](savedAccount& a) { a.Expired = true; },
                    +[](savedAccount& a) { a.Token.clear(); }}) {
    VoiceClient c(server().chatUrl(), accounts_[0].token, {}, std::chrono::seconds(5), mark);
    auto queue = c.client().BackgroundVoice("attempt", "");
    ASSERT_TRUE(queue) << queue.error().text();
    EXPECT_EQ(*queue, "[]");
  }
}

TEST_F(VoiceRepliesTest, TheServerGetsTheJoinWithTheVoiceKey) {
  auto a = member(0);
  ASSERT_FALSE(a->join(room_).empty());
  auto joins = commandsOf("voice");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(str(joins[0], "voiceKey"), base64Encode(VoiceTestAccess::session(a->client())->transport->PublicKey()));
}

}  // namespace
}  // namespace mervik::test
