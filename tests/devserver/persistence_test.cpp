// What --data keeps across a restart, the --demo data, and the control API's reset.

#include <gtest/gtest.h>

#include "devserver_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mervik::test {
namespace {

// Fills a devserver through its HTTP and chat APIs, stops it, starts it again on the same folder
// and compares what comes back with what went in. SetUp starts nothing, so a test calls
// startServer before it uses account, chat or http, and restart is the stop and start in one call.
// The servers of one test share their data because withData points them at the same place under
// dir_. Chat clients end before the server is stopped, while ids and tokens wait in outer
// variables, since the checks after the restart look things up by them.
class PersistenceTest : public DevServerFixture {
 protected:
  void SetUp() override {}  // each test starts the server it needs

  // Builds fresh options on each call, but the path stays the same for the life of the fixture
  // object. That is what lets a second server find the first one's data.
  devserver::DevServerOptions withData() {
    devserver::DevServerOptions options;
    options.dataDir = dir_.path() / "data";
    return options;
  }
  // Stops first, so that the two servers don't work on the folder together. The options come by
  // value: a test can pass its own variable and still use it afterwards.
  void restart(devserver::DevServerOptions options) {
    stopServer();
    startServer(std::move(options));
  }
  // Returns the whole result without checking it, as some tests expect a refusal and others take
  // the token from the body.
  HttpResult login(const std::string& email, const std::string& password) {
    return http().post("/api/desktop/email", {{"action", "login"}, {"email", email}, {"password", password}});
  }

  TempDir dir_;
};

// Works in three stages: A fills a direct chat and a channel and B sets a pin, the server
// restarts, then both accounts read the data back. B's part matters because it shows that the
// other side of the chat kept its access too.
TEST_F(PersistenceTest, DataFolderKeepsAccountsChatsAndFilesAcrossRestarts) {
  startServer(withData());
  const Account a = account("a@example.org", "Анна");
  const Account b = account("b@example.org", "Борис");
  befriend(a, b);
  std::string dm;
  std::string fileId;
  std::string channel;
  {
    // The block ends this client before the restart; only dm, channel and fileId leave it.
    auto ca = chat(a);
    const std::string key = str(ca->state(), "fileKey");
    ca->send({{"type", "openDirect"}, {"to", b.memberId}});
    // Earlier states may show another room or none, so the wait goes on until the open room is a
    // direct one.
    dm = str(ca->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
    for (const char* text : {"первое", "второе"}) {
      ca->send({{"type", "message"}, {"room", dm}, {"text", text}});
      // Waiting for each message before sending the next fixes their order, on which the history
      // indexes below rely.
      ca->expect("message");
    }
    ca->send({{"type", "create"}, {"browse", false}, {"name", "Клуб"}, {"targets", json::array{b.memberId}}});
    // A's account is new, so the first state with a non-empty list has just this channel at index
    // 0.
    channel = str(objects(ca->state([](const json::object& s) { return !objects(s, "rooms").empty(); }), "rooms").at(0), "id");
    ca->send({{"type", "createRoom"}, {"room", channel}, {"name", "Игры"}});
    ca->expect("channelEdited");
    ca->send({{"type", "setAbout"}, {"text", "сохранено"}});
    ca->expect("aboutSaved");
    // The upload goes over HTTP, not the chat connection; the fileKey from A's state, sent as a
    // header, ties it to A.
    auto sent = http().send("POST", "/ws/files/?room=" + dm + "&name=keep.txt&kind=document", "содержимое",
                            HttpHeaders{{"X-Mervik-Transfer", key}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    fileId = str(sent.object(), "id");
  }
  // The same 43-character string is sent as "new" here and as "proof" after the restart, so the
  // unlock below works only if the pin was kept.
  ASSERT_EQ(http().post("/api/desktop/pin", {{"action", "enable"}, {"new", std::string(43, 'p')}}, Http::bearer(b.token)).status,
            200);

  restart(withData());
  EXPECT_EQ(login(a.email, "correct horse battery").status, 200);
  // The token dates from before the restart: sessions have to be kept, not just accounts and
  // passwords.
  EXPECT_EQ(http().get("/api/desktop/session", Http::bearer(a.token)).status, 200);
  EXPECT_TRUE(http().post("/api/desktop/pin", {{"action", "status"}}, Http::bearer(b.token)).object().at("protected").as_bool());

  auto ca = chat(a);
  auto state = ca->state();
  EXPECT_EQ(str(state, "friendId"), a.friendId);
  EXPECT_EQ(str(state, "about"), "сохранено");
  EXPECT_EQ(str(objects(state, "friends").at(0), "id"), b.memberId);
  // Looked up by the id noted before the restart, so a channel that came back under a new id would
  // fail here.
  auto club = findById(objects(state, "rooms"), channel);
  ASSERT_TRUE(club.has_value());
  EXPECT_EQ(str(objects(*club, "rooms").at(0), "name"), "Игры");

  ca->send({{"type", "browse"}, {"room", dm}});
  auto history = objects(ca->expect("history"), "messages");
  // Two texts and the upload, which stands in the room as a message with an attachment: 2 + 1 = 3.
  // An assertion, because the indexes below need that many.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(str(history[0], "text"), "первое");
  EXPECT_EQ(str(history[1], "text"), "второе");
  EXPECT_EQ(str(history[2].at("attachment").as_object(), "id"), fileId);
  // New messages keep coming after the old ones.
  ca->send({{"type", "message"}, {"room", dm}, {"text", "третье"}});
  // Without this wait the history could be asked for before the new message is in it.
  ca->expect("message");
  ca->send({{"type", "browse"}, {"room", dm}});
  EXPECT_EQ(str(objects(ca->expect("history"), "messages").back(), "text"), "третье");

  // B has a pin, so the chat is opened with the token that the unlock returns and not with
  // b.token.
  const std::string accessToken = str(http().post("/api/desktop/pin", {{"action", "unlock"}, {"proof", std::string(43, 'p')}},
                                                  Http::bearer(b.token)).object(),
                                      "token");
  auto cb = ChatClient::connect(server().chatUrl(), accessToken);
  ASSERT_NE(cb, nullptr);
  const std::string keyB = str(cb->state(), "fileKey");
  // B fetches what A uploaded, with B's own key and the id from before the restart. This needs the
  // file's record, its bytes and B's right to it.
  auto downloaded = http().send("GET", "/ws/files/" + fileId, {}, HttpHeaders{{"X-Mervik-Transfer", keyB}});
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_EQ(downloaded.body, "содержимое");
}

// Checks twice: right after the reset the running server must have forgotten the account and its
// session, and after a restart the folder must not bring the account back.
TEST_F(PersistenceTest, TheControlApiResetsEverything) {
  startServer(withData());
  const Account a = account("reset@example.org", "Сброс");
  ASSERT_EQ(http().post("/control/reset", {}).status, 200);
  EXPECT_EQ(login(a.email, "correct horse battery").status, 403);
  EXPECT_EQ(http().get("/api/desktop/session", Http::bearer(a.token)).status, 401);
  restart(withData());
  EXPECT_EQ(login(a.email, "correct horse battery").status, 403);
}

// Follows one demo run from sign-in to a chat with a demo friend, then a newcomer's first
// connection, then a second start on the same folder.
TEST_F(PersistenceTest, DemoDataHasFriendsAChannelAndAnAnsweringFriend) {
  devserver::DevServerOptions options = withData();
  options.demo = true;
  startServer(options);
  const auto demo = server().demoAccount();
  auto signedIn = login(demo.email, demo.password);
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  // Filled in by hand, because this account was made by the server and not by account(); the test
  // reads only the email and token from it.
  Account me{"", demo.email, str(signedIn.object(), "token"), "", ""};
  auto client = chat(me);
  auto state = client->state();
  EXPECT_EQ(str(state, "name"), "Кирилл");
  auto friendsList = objects(state, "friends");
  ASSERT_EQ(friendsList.size(), 3u);
  for (const auto& person : friendsList) EXPECT_FALSE(person.at("online").as_bool()) << str(person, "name");
  auto channels = objects(state, "rooms");
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(str(channels[0], "name"), "Mervik Demo");
  EXPECT_EQ(objects(channels[0], "rooms").size(), 2u);

  client->send({{"type", "browse"}, {"room", str(channels[0], "id")}});
  auto history = client->expect("history");
  EXPECT_EQ(objects(history, "messages").size(), 50u);
  EXPECT_FALSE(str(history, "before").empty());

  // The third argument names the field to compare, so this finds a person by name; the ids of demo
  // people aren't known beforehand.
  auto alisa = findById(friendsList, "Алиса", "name");
  ASSERT_TRUE(alisa.has_value());
  client->send({{"type", "openDirect"}, {"to", str(*alisa, "id")}});
  const std::string dm = str(client->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
  auto greeting = objects(client->expect("history"), "messages");
  ASSERT_FALSE(greeting.empty());
  client->send({{"type", "message"}, {"room", dm}, {"text", "Привет, Алиса!"}});
  // The test's own message comes back as a "message" event too. The "mine" flag tells it from the
  // friend's answer awaited below.
  client->expect("message", [](const json::object& e) { return e.at("mine").as_bool(); });
  EXPECT_EQ(str(client->expect("directActivity"), "activity"), "typing");
  auto answer = client->expect("message", [](const json::object& e) { return !e.at("mine").as_bool(); });
  EXPECT_EQ(str(answer.at("message").as_object(), "name"), "Алиса");
  EXPECT_EQ(str(client->expect("messageReceipt"), "receipt"), "read");
  // Nobody runs a client as Алиса, yet she is online while she writes, as a person would be...
  auto onlineAlisa = [](const json::object& s) {
    auto found = findById(objects(s, "friends"), "Алиса", "name");
    return found.has_value() && found->at("online").as_bool();
  };
  client->state(onlineAlisa);
  // ...and a while later she is offline, last seen when she wrote.
  ASSERT_EQ(http().post("/control/clock", {{"advanceSeconds", 600}}).status, 200);
  {
    // A new connection gets a state made after the clock moved, not one that was already on its
    // way.
    auto later = chat(me)->state();
    auto alisaLater = findById(objects(later, "friends"), "Алиса", "name");
    ASSERT_TRUE(alisaLater.has_value());
    EXPECT_FALSE(alisaLater->at("online").as_bool());
    EXPECT_FALSE(str(*alisaLater, "lastSeenAt").empty());
  }

  // A newcomer finds Алиса among their friends with a greeting.
  const Account newcomer = account("newcomer@example.org");
  auto fresh = ChatClient::connect(server().chatUrl(), newcomer.token, "Newcomer");
  ASSERT_NE(fresh, nullptr);
  auto welcome = fresh->state([](const json::object& s) { return !objects(s, "friends").empty(); });
  auto newFriend = objects(welcome, "friends").at(0);
  EXPECT_EQ(str(newFriend, "name"), "Алиса");
  EXPECT_TRUE(newFriend.at("online").as_bool());
  fresh->send({{"type", "openDirect"}, {"to", str(newFriend, "id")}});
  auto hello = objects(fresh->expect("history"), "messages");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(str(hello[0], "name"), "Алиса");

  // Restarting on the same data seeds nothing twice.
  client.reset();
  // Both clients go before the server they are connected to.
  fresh.reset();
  restart(options);
  auto again = chat(Account{"", demo.email, str(login(demo.email, demo.password).object(), "token"), "", ""});
  auto second = again->state();
  // The same counts as on the first start: three friends and one channel.
  EXPECT_EQ(objects(second, "friends").size(), 3u);
  EXPECT_EQ(objects(second, "rooms").size(), 1u);
}

// The first server runs without demo data, so the account under the demo email is made by hand
// with another name. The demo start must then rename that account and leave its password working,
// or the login would give no token.
TEST_F(PersistenceTest, DemoDataOfAnOlderRunLosesThePlaceholderName) {
  startServer(withData());
  account("demo@mervik.local", "Гость", "mervik-demo-password");
  stopServer();
  devserver::DevServerOptions options = withData();
  options.demo = true;
  startServer(options);
  auto token = str(login("demo@mervik.local", "mervik-demo-password").object(), "token");
  EXPECT_EQ(str(chat(Account{"", "demo@mervik.local", token, "", ""})->state(), "name"), "Кирилл");
}

TEST_F(PersistenceTest, LinkPreviewsAndTheDemoFilesSurviveARestartAndAreNotMadeTwice) {
  devserver::DevServerOptions options = withData();
  options.demo = true;
  startServer(options);
  const Account a = account("a@example.org", "Анна");
  const Account b = account("b@example.org", "Борис");
  befriend(a, b);
  std::string dm;
  std::string id;
  {
    auto ca = chat(a);
    ca->send({{"type", "openDirect"}, {"to", b.memberId}});
    dm = str(ca->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
    ca->send({{"type", "message"}, {"room", dm}, {"text", "https://example.org/a"}});
    id = str(ca->expect("message").at("message").as_object(), "id");
    // The preview comes in an event of its own after the message, matched by message id. Stopping
    // the server before it arrives would leave nothing to look for after the restart.
    ca->expect("messagePreview", [&](const json::object& e) { return str(e, "messageId") == id; });
  }
  restart(options);
  auto cb = chat(b);
  cb->send({{"type", "browse"}, {"room", dm}});
  auto message = findById(objects(cb->expect("history"), "messages"), id);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(str(message->at("preview").as_object(), "site"), "example.org");

  // The control API hands out a token for the demo account by its email, with no password.
  auto token = http().post("/control/tokens", {{"account", "demo@mervik.local"}});
  auto demo = ChatClient::connect(server().chatUrl(), str(token.object(), "token"));
  ASSERT_NE(demo, nullptr);
  const HttpHeaders key{{"X-Mervik-Transfer", str(demo->state(), "fileKey")}};
  auto incoming = objects(http().send("GET", "/ws/files/?includeManual=1", {}, key).object(), "incoming");
  // The folder has been through two demo starts by now, so files made twice would push the count
  // above four.
  ASSERT_EQ(incoming.size(), 4u);
  // The list shows only the records; downloading each file shows that its contents are still
  // there.
  for (const auto& f : incoming) EXPECT_EQ(http().send("GET", "/ws/files/" + str(f, "id"), {}, key).status, 200);
}

}  // namespace
}  // namespace mervik::test
