// The audience of every "state" of the live connection turns game sharing on and off.

#include <gtest/gtest.h>

#include <atomic>

#include "core/client/accounts/accounts.hpp"
#include "core/client/client.hpp"
#include "support/fake_host.hpp"
#include "support/fake_websocket_server.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

// Upper limit for each wait; a wait ends as soon as its condition holds.
constexpr auto kPatience = 5s;
constexpr const char* kSession = "attempt-1";

using test::plainProtect;

// Active has to name a key of Accounts. The states pushed below use the same "acc-1" as their
// subject.
std::string storedAccounts() {
  accountStore store;
  store.Active = "acc-1";
  savedAccount account;
  account.Name = "Аня";
  account.Token = "token-1";
  store.Accounts["acc-1"] = std::move(account);
  return accountStoreJson(store);
}

TEST(SteamWiring, EveryStateSetsWhetherTheGameIsShared) {
  test::TempDir dir;
  test::FakeWebSocketServer chat;
  test::FakeHost host;
  host.setConfig(Config{chat.url("/ws"), "key-1", ""});
  std::atomic<int> patches{0};
  // The order of the checks matters: paths without /files/ become chat sockets, the Steam path
  // gets a plain HTTP 200 instead of an upgrade, and other file requests get 503.
  chat.setScriptChooser([&](const test::WsHandshakeRecord& request) {
    if (request.path.find("/files/") == std::string::npos) return test::WsScript::accept();
    // The chat server's address is also the file buffer's: it confirms the game.
    if (request.path.ends_with("/files/steam")) {
      ++patches;
      HttpHeaders headers;
      headers.add("Content-Type", "application/json");
      return test::WsScript::refuse(200, R"({"game":"Dota 2"})", std::move(headers));
    }
    return test::WsScript::refuse(503);
  });
  Platform platform = host.platform();
  platform.DataDir = dir.path().string();
  platform.ProtectCacheKey = plainProtect;
  ClientSettings settings;
  // An hour is far longer than the test runs, so no retry on this timer falls within it.
  settings.inboxRetry = 1h;
  auto client = Client::New(Context::background(), storedAccounts(), std::move(platform), settings);
  ASSERT_TRUE(client->Connect(kSession, ""));
  auto conn = chat.waitForConnection(0, kPatience);
  ASSERT_NE(conn, nullptr);

  int detections = 0;
  auto detect = [&] {
    ++detections;
    return std::string("Dota 2");
  };
  // Pushes a "state" with `audience` and waits until the page has it.
  auto announce = [&](const std::string& audience, const std::string& marker) {
    // Each call needs a fresh marker, because the wait searches the event text: reusing "m1" could
    // match the earlier event and return before the new audience has arrived.
    conn->pushText(R"({"type":"state","friendId":"me","fileKey":"fk-1","subject":"acc-1","name":"Аня",)"
                   R"("steamAudience":")" + audience + R"(","marker":")" + marker + "\"}");
    return host
        .waitForEvent([&](const test::EmittedEvent& e) { return e.event.find(marker) != std::string::npos; }, kPatience)
        .has_value();
  };

  ASSERT_TRUE(announce("friends", "m1"));
  auto shown = client->ShareLocalSteamGame(kSession, detect);
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(*shown, "Dota 2");
  EXPECT_EQ(detections, 1);
  EXPECT_EQ(patches.load(), 1);

  ASSERT_TRUE(announce("nobody", "m2"));
  // Neither the patches nor the returned text are checked here: clearing the game shown before may
  // send another PATCH, and this server answers "Dota 2" to each one.
  shown = client->ShareLocalSteamGame(kSession, detect);
  ASSERT_TRUE(shown);
  EXPECT_EQ(detections, 1);  // sharing is off: nothing is looked for

  ASSERT_TRUE(announce("everyone", "m3"));
  shown = client->ShareLocalSteamGame(kSession, detect);
  ASSERT_TRUE(shown);
  // The count goes from 1 to 2 on the same connection, so a later state turns sharing back on
  // without a reconnect.
  EXPECT_EQ(detections, 2);
  client->Close();
}

}  // namespace
}  // namespace mervik
