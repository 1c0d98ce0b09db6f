// Game sharing through the file buffer's "steam" address: the audience chosen with PUT and
// announced in "state", the game published with PATCH and answered back, who sees it (friends,
// or with "everyone" the channel's people too), and bad requests refused without a change.

#include <gtest/gtest.h>

#include "devserver_fixture.hpp"
#include "state_watch.hpp"
#include "support/temp_dir.hpp"

namespace mervik::test {
namespace {

// Drives the "steam" address over HTTP and checks the outcome twice: in the HTTP answer itself and
// in the state records that reach three connected chat clients. The sharer, a friend and a person
// who shares only the channel each have a client, and a predicate passed to watch_ picks the state
// a step waits for, because states travel on a different connection from the answers. gameIn reads
// one person's record and gives nullopt both for no record and for a record without "steamGame". A
// second fixture restarts the server on one data folder to separate what is stored from what is
// not.
std::optional<std::string> gameIn(const std::optional<json::object>& record) {
  if (!record || !record->contains("steamGame")) return std::nullopt;
  return str(*record, "steamGame");
}

class SteamTest : public DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    a_ = account("sa@example.org", "Анна");
    b_ = account("sb@example.org", "Борис");  // a friend
    c_ = account("sc@example.org", "Вера");   // only in the same channel
    befriend(a_, b_);
    auto channel = server().chat().createChannel(a_.id, "Общий", {"Комната"}, {b_.id, c_.id});
    ASSERT_TRUE(channel.has_value());
    channel_ = *channel;
    ca_ = chat(a_);
    cb_ = chat(b_);
    cc_ = chat(c_);
    // The sharer's file key; steam() falls back to it, so requests act for this account unless a
    // case names another key.
    key_ = str(watch_.until(*ca_), "fileKey");
    // Vera looks at the channel, whose people she then sees in "channelMembers".
    cc_->send({{"type", "browse"}, {"room", channel_}});
    // Without this wait the later "not a friend" check would prove nothing: seenInChannel also
    // gives nullopt while the member list is still empty.
    watch_.until(*cc_, [](const json::object& s) { return !objects(s, "channelMembers").empty(); });
    watch_.until(*cb_);
  }

  HttpResult steam(const std::string& method, const std::string& query, const std::string& body = {},
                   const std::string& key = {}) {
    // An empty `key` means the sharer's own, so the header is present on every request made here;
    // a case wanting a refusal must pass a wrong key, not an empty one.
    return http().send(method, "/ws/files/steam" + query, body, HttpHeaders{{"X-Mervik-Transfer", key.empty() ? key_ : key}});
  }
  HttpResult publish(const std::string& game) {
    // Going through the serializer keeps names with control characters or quotes valid JSON, which
    // the cleaning cases depend on.
    return steam("PATCH", "", serializeJson(json::object{{"game", game}}));
  }
  // Anna's game as Boris sees it among his friends, and as Vera sees it in the channel.
  std::optional<std::string> seenByFriend(const json::object& state) {
    // nullopt has two causes here, the sharer missing from the list or listed without a game.
    return gameIn(findById(objects(state, "friends"), a_.memberId));
  }
  std::optional<std::string> seenInChannel(const json::object& state) {
    return gameIn(findById(objects(state, "channelMembers"), a_.memberId));
  }

  Account a_, b_, c_;
  std::string channel_;
  std::unique_ptr<ChatClient> ca_, cb_, cc_;
  std::string key_;
  StateWatch watch_;
};

TEST_F(SteamTest, AudienceAndGameRoundTripAndWhoSeesIt) {
  EXPECT_EQ(str(watch_.until(*ca_), "steamAudience"), "nobody");

  // Shared with nobody, a game is not kept.
  auto quiet = publish("Portal 2");
  // Sharing with nobody is no error: the status is 200 all the same, and only the empty "game" in
  // the answer tells that nothing was kept.
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(str(quiet.object(), "game"), "");

  EXPECT_EQ(steam("PUT", "?audience=friends").status, 200);
  watch_.until(*ca_, [](const json::object& s) { return str(s, "steamAudience") == "friends"; });
  auto shown = publish("Portal 2");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(str(shown.object(), "game"), "Portal 2");
  watch_.until(*ca_, [](const json::object& s) { return str(s, "steamGame") == "Portal 2"; });
  watch_.until(*cb_, [&](const json::object& s) { return seenByFriend(s) == "Portal 2"; });
  // Asked only after the friend has seen the game, so by now the publication has gone out.
  EXPECT_EQ(seenInChannel(watch_.until(*cc_)), std::nullopt) << "not a friend";

  EXPECT_EQ(steam("PUT", "?audience=everyone").status, 200);
  // No second PATCH comes before this: widening the audience must by itself reveal the game that
  // is already published.
  watch_.until(*cc_, [&](const json::object& s) { return seenInChannel(s) == "Portal 2"; });

  // The game ends: an empty one clears it for everyone.
  EXPECT_EQ(str(publish("").object(), "game"), "");
  // The optional is tested, not its text. A record that still carried "steamGame" as an empty
  // string would count as seen, and the wait would not end.
  watch_.until(*cb_, [&](const json::object& s) { return !seenByFriend(s); });
  watch_.until(*cc_, [&](const json::object& s) { return !seenInChannel(s); });

  // Choosing nobody hides a running game at once.
  EXPECT_EQ(str(publish("Dota 2").object(), "game"), "Dota 2");
  watch_.until(*cb_, [&](const json::object& s) { return seenByFriend(s) == "Dota 2"; });
  EXPECT_EQ(steam("PUT", "?audience=nobody").status, 200);
  // Nothing cleared the game between the two waits; the change of audience alone has to take it
  // out of the friend's list.
  watch_.until(*cb_, [&](const json::object& s) { return !seenByFriend(s); });
  auto own = watch_.until(*ca_, [](const json::object& s) { return str(s, "steamAudience") == "nobody"; });
  // The sharer's own state drops the field as well, instead of keeping it as an empty string.
  EXPECT_FALSE(own.contains("steamGame"));
}

TEST_F(SteamTest, NamesAreCutAndCleaned) {
  // An audience has to be set first: with "nobody" the answers would hold an empty game and no
  // name could be compared.
  ASSERT_EQ(steam("PUT", "?audience=friends").status, 200);
  struct Case {
    std::string sent;
    std::string shown;
  };
  const std::string longName(250, 'x');
  // Control characters vanish without a space in their place: "Half\x01-Life\n 2" keeps just the
  // blank before the 2. The limit counts characters, not bytes: 199 "y" and two Cyrillic letters
  // are 201 characters, and the result is 200 characters in 201 bytes. The last literal is split
  // because "\x85b" would be read as one longer hex escape; its bytes c2 85 are the control
  // character U+0085 in UTF-8.
  for (const Case& c : {Case{"Half\x01-Life\n 2", "Half-Life 2"}, Case{longName, std::string(200, 'x')},
                        Case{"  Тетрис  ", "Тетрис"}, Case{std::string(199, 'y') + "Ж" + "Ё", std::string(199, 'y') + "Ж"},
                        Case{"a\xc2\x85" "b", "ab"}}) {
    EXPECT_EQ(str(publish(c.sent).object(), "game"), c.shown) << c.sent;
  }
}

TEST_F(SteamTest, BadRequestsAreRefusedAndChangeNothing) {
  ASSERT_EQ(steam("PUT", "?audience=friends").status, 200);
  // Sets a known audience and game, so that a change let through by a refused request would show
  // at the end.
  ASSERT_EQ(str(publish("Portal 2").object(), "game"), "Portal 2");
  struct Case {
    const char* what;
    std::string method;
    std::string query;
    std::string body;
    // Empty stands for the sharer's valid key, so a row with "" here is refused for another reason
    // than its key.
    std::string key;
    int status;
  };
  for (const Case& c : {
           // Each row spoils one thing. The row with the wrong key carries a well-formed game "x",
           // so it is the key alone that earns the 401, and the oversized row is valid JSON whose
           // 5000 letters earn the 413.
           Case{"unknown audience", "PUT", "?audience=all", "", "", 400},
           Case{"no audience", "PUT", "", "", "", 400},
           Case{"not JSON", "PATCH", "", "Portal", "", 400},
           Case{"game not text", "PATCH", "", R"({"game": 5})", "", 400},
           Case{"no game", "PATCH", "", R"({"name": "x"})", "", 400},
           Case{"too large", "PATCH", "", R"({"game": ")" + std::string(5000, 'x') + R"("})", "", 413},
           Case{"no such file key", "PATCH", "", R"({"game": "x"})", "not-a-key", 401},
           Case{"another method", "DELETE", "", "", "", 405},
       }) {
    EXPECT_EQ(steam(c.method, c.query, c.body, c.key).status, c.status) << c.what;
  }
  auto state = watch_.until(*ca_, [](const json::object& s) { return str(s, "steamGame") == "Portal 2"; });
  EXPECT_EQ(str(state, "steamAudience"), "friends");
}

class SteamKeptTest : public DevServerFixture {
 protected:
  void SetUp() override {}  // the test starts the server with its data folder

  // Both starts call this and get the same path, since dir_ lives as long as the fixture; that
  // shared folder is what carries data over the restart.
  devserver::DevServerOptions withData() {
    devserver::DevServerOptions options;
    options.dataDir = dir_.path() / "data";
    return options;
  }
  TempDir dir_;
};

TEST_F(SteamKeptTest, TheAudienceOutlivesARestartTheGameDoesNot) {
  startServer(withData());
  const Account a = account("sk@example.org", "Анна");
  {
    // The inner scope closes this client before the server is stopped.
    auto ca = chat(a);
    const std::string key = str(ca->state(), "fileKey");
    const HttpHeaders headers{{"X-Mervik-Transfer", key}};
    ASSERT_EQ(http().send("PUT", "/ws/files/steam?audience=everyone", {}, headers).status, 200);
    ASSERT_EQ(http().send("PATCH", "/ws/files/steam", R"({"game":"Portal 2"})", headers).status, 200);
    // Waits until the game is really announced. Otherwise its absence after the restart could just
    // mean that it had never been published.
    ca->state([](const json::object& s) { return str(s, "steamGame") == "Portal 2"; });
  }
  stopServer();
  startServer(withData());
  // Logs in with the account made before the restart, so the accounts have to survive in the data
  // folder too.
  auto ca = chat(a);
  auto state = ca->state();
  EXPECT_EQ(str(state, "steamAudience"), "everyone");
  EXPECT_FALSE(state.contains("steamGame")) << "a game is only what runs now";
}

}  // namespace
}  // namespace mervik::test
