// Client::ServeHTTP: the local routes see the client's own sessions: the live connection's file
// session, the open history's local one, and nothing once the client is locked or closed.

#include <gtest/gtest.h>

#include "core/client/accounts/accounts.hpp"
#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "net/web_listener.hpp"
#include "support/fake_file_server.hpp"
#include "support/fake_host.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"

namespace mervik {

// Reaches the client's sessions as the routes' callers would find them.
struct MediaRoutesTestAccess {
  static void install(Client& client, const std::string& session, std::shared_ptr<FileSession> files) {
    std::lock_guard lock(client.mu_);
    client.session_ = session;
    client.files_.installLocked(std::move(files));
  }
  static Result<LocalHistory> history(Client& client) {
    std::lock_guard lock(client.mu_);
    return client.historyLocked(true);
  }
  static void setLocked(Client& client, bool locked) {
    std::lock_guard lock(client.mu_);
    client.accounts_.setLocked(locked);
  }
};

namespace {

constexpr const char* kSession = "attempt-1";
constexpr const char* kPngId = "00112233445566778899aabb";
constexpr const char* kOtherId = "0123456789abcdef01234567";

using test::plainProtect;

std::string storedAccounts() {
  accountStore store;
  store.Active = "acc-1";
  savedAccount account;
  account.Name = "Аня";
  account.Token = "token-1";
  store.Accounts["acc-1"] = std::move(account);
  return accountStoreJson(store);
}

WebRequest get(const std::string& path, const std::string& session) {
  WebRequest r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  r.query = {{"session", session}};
  return r;
}

class ClientRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.setConfig(server.config());
    Platform platform = host.platform();
    platform.HistoryDir = (dir.path() / "history").string();
    platform.DataDir = dir.path().string();
    platform.ProtectCacheKey = plainProtect;
    ClientSettings settings;
    settings.historyPinIterations = 1000;
    settings.inboxRetry = std::chrono::hours(1);
    client = Client::New(Context::background(), storedAccounts(), std::move(platform), settings);
    auto opened = FileSession::open(Context::background(), server.config(), server.key(), dir.path() / "live", nullptr,
                                    plainProtect);
    ASSERT_TRUE(opened) << opened.error().text();
    files = *opened;
    auto made = test::makePng();
    ASSERT_TRUE(made);
    png = *made;
  }
  void TearDown() override {
    client->Close();
    files->end();
  }

  test::TempDir dir;
  test::FakeFileServer server;
  test::FakeHost host;
  std::shared_ptr<FileSession> files;
  Bytes png;
  std::unique_ptr<Client> client;
};

TEST_F(ClientRoutesTest, WithoutASessionEveryRouteIsNotFound) {
  for (const char* path : {"/attachment-preview/00112233445566778899aabb", "/sticker-preview/00112233445566778899aabb",
                           "/media-preview/image", "/anything"}) {
    const WebResponse r = client->ServeHTTP(get(path, kSession));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(ClientRoutesTest, TheLiveSessionAndTheOfflineHistoryBothServeTheirCopies) {
  ASSERT_TRUE(files->cache().cacheAttachment(kPngId, png));
  MediaRoutesTestAccess::install(*client, kSession, files);
  auto history = MediaRoutesTestAccess::history(*client);
  ASSERT_TRUE(history) << history.error().text();
  ASSERT_NE(history->files, nullptr);
  ASSERT_TRUE(history->files->cache().cacheAttachment(kOtherId, png));

  struct Case {
    std::string session;
    std::string id;
    int status;
  } cases[] = {
      {kSession, kPngId, 200},
      {kSession, kOtherId, 404},  // only in the history's folder
      {history->session, kOtherId, 200},
      {history->session, kPngId, 404},
      {"attempt-2", kPngId, 404},
      {"", kPngId, 404},
  };
  for (const auto& c : cases) {
    const WebResponse r = client->ServeHTTP(get("/attachment-preview/" + c.id, c.session));
    EXPECT_EQ(r.status, c.status) << c.session << " " << c.id;
    if (c.status == 200) {
      EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "image/png");
    }
  }

  // A locked client reads nothing, whichever session is named.
  MediaRoutesTestAccess::setLocked(*client, true);
  EXPECT_EQ(client->ServeHTTP(get("/attachment-preview/" + std::string(kPngId), kSession)).status, 404);
  EXPECT_EQ(client->ServeHTTP(get("/attachment-preview/" + std::string(kOtherId), history->session)).status, 404);
}

}  // namespace
}  // namespace mervik
