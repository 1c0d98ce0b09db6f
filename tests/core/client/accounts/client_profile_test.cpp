// The saved account follows the server's "state" and "avatar" events: name, real id of an old
// single-token account, and the account's own picture.

#include <mutex>

#include "core/client/client_session_fixture.hpp"
#include "core/client/accounts/accounts.hpp"

namespace mervik::test {
namespace {

class ClientProfileTest : public ClientSessionTest {
 protected:
  // Starts a client whose accounts are stored through StoreToken (no window selection).
  void startStoring(const std::string& stored) {
    Platform platform = host.platform();
    platform.IdleTime = nullptr;
    platform.Website = [] { return Result<Service>(Service{"https://mervik.example"}); };
    platform.StoreToken = [this](const std::string& name, const std::string& value) -> Result<void> {
      std::lock_guard lock(mu);
      if (storeError) return fail(*storeError);
      writes.emplace_back(name, value);
      return {};
    };
    client = Client::New(Context::background(), stored, std::move(platform), shortSettings());
  }

  // Waits until the event pushed last has been forwarded (the read loop handles events in order).
  void pushAndWait(const std::shared_ptr<FakeWsConnection>& conn, const std::string& event) {
    conn->pushText(event);
    ASSERT_TRUE(waitForEvent("a", event).has_value()) << event;
  }

  std::mutex mu;
  std::optional<std::string> storeError;
  std::vector<std::pair<std::string, std::string>> writes;
};

std::string storeWith(const std::string& active, const savedAccount& record) {
  accountStore store;
  store.Active = active;
  store.Accounts[active] = record;
  return accountStoreJson(store);
}

TEST_F(ClientProfileTest, LegacyAccountLearnsItsIdOnTheFirstState) {
  startStoring("legacy-token");
  auto conn = connect("a");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->handshake().headers.get("X-Mervik-Session").value_or(""), "legacy-token");
  pushAndWait(conn, R"({"type":"state","subject":"S1","name":"Аня","friendId":"f1"})");

  auto accounts = client->accountsSnapshot();
  EXPECT_EQ(accounts.Active, "S1");
  ASSERT_EQ(accounts.Accounts.size(), 1u);
  EXPECT_EQ(accounts.Accounts.at("S1").Name, "Аня");
  EXPECT_EQ(accounts.Accounts.at("S1").Token, "legacy-token");
  std::lock_guard lock(mu);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, "https://mervik.example");
  EXPECT_EQ(restoreAccounts(writes[0].second), accounts);
}

TEST_F(ClientProfileTest, StateRenamesTheActiveAccountAndTracksItsPicture) {
  savedAccount record;
  record.Name = "old@example.org";
  record.Token = "t";
  record.Avatar = "OLDPIC";
  record.Expired = true;
  startStoring(storeWith("S1", record));
  auto conn = connect("a");
  ASSERT_TRUE(conn);

  // Another account's state changes nothing; the own one renames and clears Expired, and a
  // state without "avatars" keeps the picture.
  pushAndWait(conn, R"({"type":"state","subject":"S2","name":"Чужой","friendId":"f1"})");
  EXPECT_EQ(client->accountsSnapshot().Accounts.at("S1").Name, "old@example.org");
  pushAndWait(conn, R"({"type":"state","subject":"S1","name":"Аня","friendId":"f1"})");
  auto saved = client->accountsSnapshot().Accounts.at("S1");
  EXPECT_EQ(saved.Name, "Аня");
  EXPECT_FALSE(saved.Expired);
  EXPECT_EQ(saved.Avatar, "OLDPIC");

  // The own avatar key is known now: its picture is saved, a friend's is not.
  pushAndWait(conn, R"({"type":"state","subject":"S1","name":"Аня","friendId":"f1","avatars":{"f1":"k-own","f2":"k-other"}})");
  pushAndWait(conn, R"({"type":"avatar","key":"k-other","image":"OTHERPIC"})");
  EXPECT_EQ(client->accountsSnapshot().Accounts.at("S1").Avatar, "OLDPIC");
  pushAndWait(conn, R"({"type":"avatar","key":"k-own","image":"NEWPIC"})");
  EXPECT_EQ(client->accountsSnapshot().Accounts.at("S1").Avatar, "NEWPIC");

  // "avatars" without an entry for the user: the picture was removed.
  pushAndWait(conn, R"({"type":"state","subject":"S1","name":"Аня","friendId":"f1","avatars":{"f2":"k-other"}})");
  EXPECT_EQ(client->accountsSnapshot().Accounts.at("S1").Avatar, "");
}

TEST_F(ClientProfileTest, ProfileThatCannotBeSavedEndsTheConnection) {
  savedAccount record;
  record.Name = "old";
  record.Token = "t";
  startStoring(storeWith("S1", record));
  {
    std::lock_guard lock(mu);
    storeError = "Диск переполнен";
  }
  auto conn = connect("a");
  ASSERT_TRUE(conn);
  conn->pushText(R"({"type":"state","subject":"S1","name":"Новое имя","friendId":"f1"})");
  ASSERT_TRUE(waitForEvent("a", R"({"type":"error","text":"Диск переполнен"})").has_value());
  expectOfflineOnce("a");
  EXPECT_EQ(client->accountsSnapshot().Accounts.at("S1").Name, "old");
  // The state itself was not forwarded.
  EXPECT_EQ(countEvents("a", R"({"type":"state","subject":"S1","name":"Новое имя","friendId":"f1"})"), 0u);
}

}  // namespace
}  // namespace mervik::test
