/*
 * Tests the sharing of the locally running Steam game against a fake HTTP server:
 * ShareLocalSteamGame publishes the game with a PATCH, and SetLocalSteamAudience sends the chosen
 * audience with a PUT. The fixture opens a file session pointed at that server and puts it
 * straight into the client, so no chat connection is needed. A typical test announces an audience,
 * sets the running game, calls the client, then checks the returned text and the requests the
 * server recorded. The client remembers the audience and the last confirmed game between calls, so
 * the order of calls within a test matters.
 */
#include "core/client/steam/steam.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "support/fake_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/json.hpp"

namespace mervik {

// Installs a file session as the live connection's and feeds it the audience of a "state", as
// the read loop does.
struct SteamTestAccess {
  // The id and the file session change under one hold of mu_, so code that takes the lock cannot
  // see the new id paired with the old files.
  static void install(Client& client, const std::string& session, std::shared_ptr<FileSession> files) {
    std::lock_guard lock(client.mu_);
    client.session_ = session;
    client.files_.installLocked(std::move(files));
  }
  // Changes only what the client knows: unlike SetLocalSteamAudience, it needs no answer from the
  // server.
  static void announce(Client& client, std::string_view audience) {
    std::lock_guard lock(client.mu_);
    client.noteSteamAudienceLocked(audience);
  }
};

namespace {

constexpr const char* kSession = "attempt-1";
constexpr const char* kSteamPath = "/chat/files/steam";

using test::plainProtect;

class SteamSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // By default the server confirms whatever game it is sent.
    server.on("PATCH", kSteamPath, [](const test::RecordedRequest& r) {
      // Request and reply have the same shape, so echoing {"game":"Dota 2"} confirms exactly the
      // game that was sent.
      return test::FakeHttpReply::text(200, r.body, "application/json");
    });
    server.on("PUT", kSteamPath, test::FakeHttpReply::text(204, ""));
    client = Client::New(Context::background(), "", host.platform());
    // The port is known only at run time. The /chat path of this address is also the start of
    // kSteamPath, where the file requests arrive over HTTP.
    const Config config{"ws://127.0.0.1:" + std::to_string(server.port()) + "/chat", "", ""};
    auto opened = FileSession::open(Context::background(), config, "file-key", dir.path() / "attachments", nullptr,
                                    plainProtect);
    // A fatal failure in SetUp keeps the test body from running, so no test works with a session
    // that failed to open.
    ASSERT_TRUE(opened) << opened.error().text();
    files = *opened;
    SteamTestAccess::install(*client, kSession, files);
  }

  // The bodies of the PATCH requests so far.
  std::vector<std::string> published() const {
    // Keeps the order of arrival, so back() is the latest publication. PUT requests that change
    // the audience are left out.
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.method == "PATCH" && r.path == kSteamPath) out.push_back(r.body);
    }
    return out;
  }

  // A detector that answers `game` and counts its calls.
  std::function<std::string()> detector() {
    // Captures the fixture, not the value of game, so a test can change game after making the
    // detector. The detector must not outlive the fixture.
    return [this] {
      ++detections;
      return game;
    };
  }

  // Members are destroyed in reverse order: the client goes before the file session, host, server
  // and directory declared above it.
  test::TempDir dir;
  test::FakeHttpServer server;
  test::FakeHost host;
  std::shared_ptr<FileSession> files;
  std::unique_ptr<Client> client;
  std::string game;
  int detections = 0;
};

TEST_F(SteamSharingTest, RefusesBadAudiencesAndOtherConnections) {
  // Names must match exactly: an empty name, a capital letter, an unknown word and a trailing
  // space are each refused.
  for (const char* audience : {"", "Friends", "all", "nobody "}) {
    auto set = client->SetLocalSteamAudience(kSession, audience);
    ASSERT_FALSE(set) << audience;
    EXPECT_TRUE(is(set.error(), errSteamAudience));
  }
  // The audience is valid here, so only the outdated connection id can cause the refusal.
  auto stale = client->SetLocalSteamAudience("attempt-0", "friends");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(is(stale.error(), errNoFileConnection));
  auto sample = client->ShareLocalSteamGame("attempt-0", detector());
  ASSERT_FALSE(sample);
  EXPECT_TRUE(is(sample.error(), errNoFileConnection));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(detections, 0);
}

TEST_F(SteamSharingTest, PublishesTheGameAndItsEndOnce) {
  SteamTestAccess::announce(*client, "friends");
  // The steps build on each other: published is the whole list of PATCH bodies so far, not just
  // those of the step. The last step repeats the list before it, which proves that the end is not
  // sent twice.
  const struct {
    std::string running;
    std::string shown;
    std::vector<std::string> published;
  } steps[] = {
      {"", "", {}},  // nothing running, nothing sent before: no request
      {"Dota 2", "Dota 2", {R"({"game":"Dota 2"})"}},
      {"Dota 2", "Dota 2", {R"({"game":"Dota 2"})", R"({"game":"Dota 2"})"}},  // kept current
      {"", "", {R"({"game":"Dota 2"})", R"({"game":"Dota 2"})", R"({"game":""})"}},  // the end, once
      {"", "", {R"({"game":"Dota 2"})", R"({"game":"Dota 2"})", R"({"game":""})"}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    game = steps[i].running;
    auto shown = client->ShareLocalSteamGame(kSession, detector());
    ASSERT_TRUE(shown) << i << ": " << shown.error().text();
    EXPECT_EQ(*shown, steps[i].shown) << i;
    EXPECT_EQ(published(), steps[i].published) << i;
  }
  // Without a detector (the page's sample with detection off) the shown game is cleared too.
  game = "Portal";
  ASSERT_TRUE(client->ShareLocalSteamGame(kSession, detector()));
  // game is still "Portal", so the empty result comes from the missing detector and not from the
  // game having ended.
  auto cleared = client->ShareLocalSteamGame(kSession, nullptr);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, "");
  EXPECT_EQ(published().back(), R"({"game":""})");
}

TEST_F(SteamSharingTest, NothingIsDetectedOrSentWhileSharingIsOff) {
  game = "Dota 2";
  // No audience announced yet, then one that shares with nobody.
  for (std::optional<std::string> audience : {std::optional<std::string>(), std::optional<std::string>("nobody")}) {
    if (audience) SteamTestAccess::announce(*client, *audience);
    auto shown = client->ShareLocalSteamGame(kSession, detector());
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "");
  }
  // Zero calls show that the audience is checked before the detector runs, not merely before the
  // result is sent.
  EXPECT_EQ(detections, 0);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SteamSharingTest, ChoosingNobodyStopsSharingBeforeTheServerAnswers) {
  SteamTestAccess::announce(*client, "everyone");
  game = "Dota 2";
  // Publishes a game first; otherwise there would be nothing to clear after the switch to nobody.
  ASSERT_TRUE(client->ShareLocalSteamGame(kSession, detector()));
  // The server refuses the change, yet sharing is off already.
  server.on("PUT", kSteamPath, test::FakeHttpReply::text(500, "Хранилище недоступно"));
  auto set = client->SetLocalSteamAudience(kSession, "nobody");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "Хранилище недоступно");
  const auto puts = server.requests();
  EXPECT_EQ(puts.back().method, "PUT");
  EXPECT_EQ(puts.back().query, "audience=nobody");
  EXPECT_TRUE(puts.back().body.empty());
  // The game shown before is cleared once, without looking for a game.
  const int before = detections;
  auto shown = client->ShareLocalSteamGame(kSession, detector());
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "");
  EXPECT_EQ(detections, before);
  EXPECT_EQ(published().back(), R"({"game":""})");
  const std::size_t sent = published().size();
  ASSERT_TRUE(client->ShareLocalSteamGame(kSession, detector()));
  EXPECT_EQ(published().size(), sent);
  // A new announcement turns it on again.
  SteamTestAccess::announce(*client, "friends");
  server.on("PUT", kSteamPath, test::FakeHttpReply::text(204, ""));
  ASSERT_TRUE(client->SetLocalSteamAudience(kSession, "friends"));
  shown = client->ShareLocalSteamGame(kSession, detector());
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "Dota 2");
}

TEST_F(SteamSharingTest, ServerAnswers) {
  SteamTestAccess::announce(*client, "friends");
  game = "Dota 2";
  // A row expects either a shown game or an error text. The first row shows that the server's
  // answer wins: "Dota 2" is sent, yet "Скрыто" is returned. The oversized reply is valid JSON of
  // 9 + 5000 + 2 = 5011 bytes, so only its length makes it fail.
  const struct {
    const char* name;
    test::FakeHttpReply reply;
    std::optional<std::string> shown;  // nullopt: fails with `error`
    std::string error;
  } cases[] = {
      {"another game shown", test::FakeHttpReply::text(200, R"({"game":"Скрыто"})", "application/json"), "Скрыто", ""},
      {"not JSON", test::FakeHttpReply::text(200, "ok", "application/json"), std::nullopt,
       "Не удалось прочитать статус игры Steam"},
      {"no game", test::FakeHttpReply::text(200, R"({"name":"x"})", "application/json"), std::nullopt,
       "Не удалось прочитать статус игры Steam"},
      {"game not text", test::FakeHttpReply::text(200, R"({"game":5})", "application/json"), std::nullopt,
       "Не удалось прочитать статус игры Steam"},
      {"over 4096 bytes", test::FakeHttpReply::text(200, R"({"game":")" + std::string(5000, 'x') + "\"}",
                                                   "application/json"),
       std::nullopt, "Не удалось прочитать статус игры Steam"},
      {"server's own text", test::FakeHttpReply::text(409, "Сначала выберите видимость"), std::nullopt,
       "Сначала выберите видимость"},
  };
  for (const auto& c : cases) {
    server.on("PATCH", kSteamPath, c.reply);
    auto shown = client->ShareLocalSteamGame(kSession, detector());
    if (c.shown) {
      ASSERT_TRUE(shown) << c.name << ": " << shown.error().text();
      EXPECT_EQ(*shown, *c.shown) << c.name;
    } else {
      ASSERT_FALSE(shown) << c.name;
      EXPECT_EQ(shown.error().text(), c.error) << c.name;
    }
  }
  // The server confirming no game means nothing more is sent once the game ends.
  server.on("PATCH", kSteamPath, test::FakeHttpReply::text(200, R"({"game":""})", "application/json"));
  // "Dota 2" is sent, but the server confirms an empty game, and that answer is what the client
  // remembers as shown. The later end therefore has nothing to clear.
  ASSERT_TRUE(client->ShareLocalSteamGame(kSession, detector()));
  const std::size_t sent = published().size();
  game = "";
  ASSERT_TRUE(client->ShareLocalSteamGame(kSession, detector()));
  EXPECT_EQ(published().size(), sent);
}

TEST_F(SteamSharingTest, ANewFileSessionStartsWithSharingOff) {
  SteamTestAccess::announce(*client, "friends");
  game = "Dota 2";
  ASSERT_TRUE(client->ShareLocalSteamGame(kSession, detector()));
  const Config config{"ws://127.0.0.1:" + std::to_string(server.port()) + "/chat", "", ""};
  auto next = FileSession::open(Context::background(), config, "file-key-2", dir.path() / "attachments2", nullptr,
                                plainProtect);
  ASSERT_TRUE(next);
  // Ends the old session before the new one takes its place, with its own key and directory.
  files->end();
  SteamTestAccess::install(*client, "attempt-2", *next);
  const std::size_t sent = published().size();
  // The game is still running, so the empty result means that "friends" did not carry over from
  // the old session. The new session has shown nothing, so no clearing request is sent either.
  auto shown = client->ShareLocalSteamGame("attempt-2", detector());
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "");
  EXPECT_EQ(published().size(), sent);
}

}  // namespace
}  // namespace mervik
