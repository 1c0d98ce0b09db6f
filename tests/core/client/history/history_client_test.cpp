/*
 * Checks how a client creates, opens, rewraps, closes and deletes an account's local history,
 * running real files in a temporary directory against a fake host. Each test builds a client from
 * account JSON through the fixture, then drives the history operations through ClientTestAccess or
 * the public Logout and Close. Results are read from three places: the returned history, the
 * client's account snapshot and the disk. The history key ties these together, since it is saved
 * in the account record and also determines the file's path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "core/account/shared_errors.hpp"
#include "core/client/files/attachment_cache.hpp"
#include "core/client/client.hpp"
#include "core/client/history/history_keys.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace mervik {

// Reaches the client's "Locked" history operations with the client lock held, as their callers do.
struct ClientTestAccess {
  // With create false a missing key is an error and nothing is written; with create true the key
  // and the file are made on first use.
  static Result<LocalHistory> history(Client& client, bool create) {
    std::lock_guard lock(client.mu_);
    return client.historyLocked(create);
  }
  // Rewrites record.HistoryKey for the given PIN, where an empty PIN means the raw key. A
  // successful result can still hold no history, as happens when history is switched off.
  static Result<std::optional<LocalHistory>> preparePIN(Client& client, const std::string& account, std::string_view pin,
                                                        savedAccount& record) {
    std::lock_guard lock(client.mu_);
    return client.history_.preparePINLocked(account, pin, record);
  }
  static void close(Client& client) {
    std::lock_guard lock(client.mu_);
    client.history_.closeLocked();
  }
  static bool holdsHistory(Client& client) {
    std::lock_guard lock(client.mu_);
    return client.history_.current().has_value();
  }
};

namespace {

// Low count that keeps PIN key derivation quick. The client settings and the direct
// unlockHistoryKey call both use it, so wrapping and unwrapping work with the same count.
constexpr std::uint32_t kFastIterations = 1000;

// Builds the accounts text a client starts from: one account, which is also the active one. The
// tests look it up again as "acc-1", so the default id must match theirs.
std::string stored(savedAccount account, const std::string& id = "acc-1") {
  accountStore store;
  store.Active = id;
  store.Accounts[id] = std::move(account);
  return accountStoreJson(store);
}

// Baseline record with a token and no history key. Tests change one field, such as Expired or
// Protected, to isolate that condition.
savedAccount signedIn() {
  savedAccount account;
  account.Name = "Аня";
  account.Token = "token-1";
  return account;
}

class HistoryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This server address is an input to the history path, so tests that compute a path must
    // repeat it exactly.
    host.setConfig(Config{"wss://chat.example/ws", "", ""});
    host.setWebsite(Service{"http://127.0.0.1:9"});
  }

  // An empty historyDir switches history off. DataDir is the temporary root in every case, so
  // attachment folders land there too. The client is a local of the test body and is destroyed
  // before the fixture's host and directory.
  std::unique_ptr<Client> client(const std::string& accounts, std::string historyDir) {
    Platform platform = host.platform();
    platform.HistoryDir = std::move(historyDir);
    platform.DataDir = dir.path().string();
    ClientSettings settings;
    settings.historyPinIterations = kFastIterations;
    return Client::New(Context::background(), accounts, std::move(platform), settings);
  }

  // Only names the directory and never creates it, so its existence shows that the client got as
  // far as making files.
  std::filesystem::path historyDir() const { return dir.path() / "Mervik" / "history"; }

  test::TempDir dir;
  test::FakeHost host;
};

TEST_F(HistoryClientTest, FirstWriteCreatesAndSavesTheKeyBeforeTheFile) {
  auto c = client(stored(signedIn()), historyDir().string());
  // Reading finds no key and creates nothing.
  auto read = ClientTestAccess::history(*c, false);
  ASSERT_FALSE(read);
  EXPECT_TRUE(is(read.error(), errHistoryUnavailable));
  // Must run before the creating call below, which makes the directory.
  EXPECT_FALSE(std::filesystem::exists(historyDir()));
  EXPECT_TRUE(c->accountsSnapshot().Accounts.at("acc-1").HistoryKey.empty());

  auto history = ClientTestAccess::history(*c, true);
  ASSERT_TRUE(history) << history.error().text();
  const std::string key = c->accountsSnapshot().Accounts.at("acc-1").HistoryKey;
  // 32 key bytes are 256 bits; at 6 bits per base64 character that takes 43 characters without
  // padding.
  EXPECT_EQ(key.size(), 43u);
  ASSERT_FALSE(host.storedTokens().empty());
  // The key must be in the text last handed to the host for storage, not just in the client's
  // memory; otherwise the file could not be read after a restart.
  EXPECT_NE(host.storedTokens().back().value.find(key), std::string::npos);
  EXPECT_EQ(history->server, "wss://chat.example/ws");
  EXPECT_EQ(history->session.size(), 26u);
  ASSERT_TRUE(history->db);
  const auto file = history->path(historyDir(), "wss://chat.example/ws", "acc-1");
  EXPECT_TRUE(std::filesystem::exists(file));
  struct stat info {};
  ASSERT_EQ(::stat(historyDir().c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: owner only, for the
  // directory and for the file below.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(history->db->update([&](HistoryWriteTx& tx) {
    return history->put(tx, asBytes(kHistoryAccountBucket), asBytes(kHistoryStateKey), boost::json::object{{"n", 1}});
  }));
  // Closing wipes the key; reading again opens the same file with the saved key.
  const auto sharedKey = history->key;
  ClientTestAccess::close(*c);
  EXPECT_FALSE(ClientTestAccess::holdsHistory(*c));
  // sharedKey keeps the buffer alive after the close, so its 32 bytes can be inspected and must
  // all be zero.
  EXPECT_EQ(Bytes(sharedKey->view().begin(), sharedKey->view().end()), Bytes(32, 0));
  auto again = ClientTestAccess::history(*c, false);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(again->db->view([&](HistoryReadTx& tx) -> Result<void> {
    auto state = again->get(tx, asBytes(kHistoryAccountBucket), asBytes(kHistoryStateKey));
    // Checks in order that the read succeeded, that a value was found and that it equals what was
    // written; each step guards the next dereference.
    EXPECT_TRUE(state && *state && **state == boost::json::value(boost::json::object{{"n", 1}}));
    return {};
  }));
}

// Pins the order of the first write: the key is saved before the file is made, so a failed save
// must leave neither an open history, nor a key in the record, nor a directory.
TEST_F(HistoryClientTest, FailedKeySaveLeavesNoKeyAndNoFile) {
  auto c = client(stored(signedIn()), historyDir().string());
  host.setStoreTokenError("disk full");
  auto history = ClientTestAccess::history(*c, true);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().text(), "disk full");
  EXPECT_FALSE(ClientTestAccess::holdsHistory(*c));
  EXPECT_TRUE(c->accountsSnapshot().Accounts.at("acc-1").HistoryKey.empty());
  EXPECT_FALSE(std::filesystem::exists(historyDir()));
}

TEST_F(HistoryClientTest, PreconditionsMakeTheHistoryUnavailable) {
  savedAccount expired = signedIn();
  expired.Expired = true;
  savedAccount noToken = signedIn();
  noToken.Token.clear();
  struct Case {
    const char* name;
    std::string accounts;
    std::string historyDir;
    Error want;
  };
  const std::string dirText = historyDir().string();
  const Case cases[] = {
      {"history switched off", stored(signedIn()), "", errHistoryUnavailable},
      {"expired record", stored(expired), dirText, errHistoryUnavailable},
      {"no token", stored(noToken), dirText, errHistoryUnavailable},
      {"legacy account", "bare-token", dirText, errHistoryUnavailable},
      {"no account", "", dirText, errHistoryUnavailable},
  };
  for (const Case& k : cases) {
    auto c = client(k.accounts, k.historyDir);
    // The creating call is tried as well, because a precondition has to stop it before a key is
    // generated or saved.
    for (bool create : {false, true}) {
      auto history = ClientTestAccess::history(*c, create);
      ASSERT_FALSE(history) << k.name;
      EXPECT_TRUE(is(history.error(), k.want)) << k.name << ": " << history.error().text();
    }
    if (k.historyDir.empty()) {
      savedAccount record = signedIn();
      auto prepared = ClientTestAccess::preparePIN(*c, "acc-1", "123456", record);
      ASSERT_TRUE(prepared);
      // With history off, preparing a PIN is a success without a history, so a PIN change need not
      // fail, and the record keeps its empty key.
      EXPECT_FALSE(*prepared);
      EXPECT_TRUE(record.HistoryKey.empty());
    }
    for (const auto& [id, account] : c->accountsSnapshot().Accounts) EXPECT_TRUE(account.HistoryKey.empty()) << k.name;
  }
  EXPECT_FALSE(std::filesystem::exists(historyDir()));
  // Stronger than the check above: DataDir is this same directory, so nothing at all may have been
  // written under it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(HistoryClientTest, LockedClientIsRefusedAndConfigErrorsPassThrough) {
  savedAccount locked = signedIn();
  locked.Protected = true;
  auto c = client(stored(locked), historyDir().string());
  // The client starts locked for a protected account.
  auto history = ClientTestAccess::history(*c, true);
  ASSERT_FALSE(history);
  EXPECT_TRUE(is(history.error(), errHistoryUnavailable));

  auto open = client(stored(signedIn()), historyDir().string());
  // Set after the client is built, so the error surfaces from the history call. The test searches
  // for the text instead of comparing it whole, which allows added context around it.
  host.setConfigError("нет файла подключения");
  auto broken = ClientTestAccess::history(*open, true);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("нет файла подключения"), std::string::npos) << broken.error().text();
}

TEST_F(HistoryClientTest, PinChangesRewrapTheSameKey) {
  auto c = client(stored(signedIn()), historyDir().string());
  auto history = ClientTestAccess::history(*c, true);
  ASSERT_TRUE(history) << history.error().text();
  // A copy of the bytes, not a view: closing the history wipes the shared buffer, and the
  // comparison near the end of the test happens after that close.
  const Bytes key(history->key->view().begin(), history->key->view().end());
  const auto file = history->path(historyDir(), "wss://chat.example/ws", "acc-1");

  savedAccount record = c->accountsSnapshot().Accounts.at("acc-1");
  auto withPin = ClientTestAccess::preparePIN(*c, "acc-1", "123456", record);
  ASSERT_TRUE(withPin) << withPin.error().text();
  ASSERT_TRUE(*withPin);
  EXPECT_EQ(record.HistoryKey.size(), 102u);
  // Marks the test's copy of the record as PIN-protected before the key is unlocked from it.
  record.Protected = true;
  auto unlocked = unlockHistoryKey("acc-1", "123456", record, kFastIterations);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(Bytes(unlocked->view().begin(), unlocked->view().end()), key);
  // The move gives the key away, so it has to follow the comparison above. A history built from
  // the key alone yields the same path, which is why a PIN change does not orphan the file.
  LocalHistory reopened = newLocalHistory(std::move(*unlocked));
  EXPECT_EQ(reopened.path(historyDir(), "wss://chat.example/ws", "acc-1"), file);

  // Removing the PIN, without the history open, stores the raw key again.
  ClientTestAccess::close(*c);
  savedAccount plain = c->accountsSnapshot().Accounts.at("acc-1");
  auto withoutPin = ClientTestAccess::preparePIN(*c, "acc-1", "", plain);
  ASSERT_TRUE(withoutPin) << withoutPin.error().text();
  ASSERT_TRUE(*withoutPin);
  EXPECT_EQ(plain.HistoryKey.size(), 43u);
  auto raw = base64Decode(plain.HistoryKey, Base64Alphabet::Standard, Base64Padding::Unpadded);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, key);
  EXPECT_EQ((*withoutPin)->path(historyDir(), "wss://chat.example/ws", "acc-1"), file);
}

TEST_F(HistoryClientTest, LogoutClosesAndDeletesTheFile) {
  auto c = client(stored(signedIn()), historyDir().string());
  auto history = ClientTestAccess::history(*c, true);
  ASSERT_TRUE(history) << history.error().text();
  const auto file = history->path(historyDir(), "wss://chat.example/ws", "acc-1");
  ASSERT_TRUE(std::filesystem::exists(file));
  (void)c->Logout();  // the website is unreachable here; the local part is what matters
  EXPECT_FALSE(ClientTestAccess::holdsHistory(*c));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// After the close the client holds no open history, so Logout has to work out the path from the
// raw key in the account record.
TEST_F(HistoryClientTest, LogoutFindsTheFileOfAClosedHistoryFromTheRawKey) {
  auto c = client(stored(signedIn()), historyDir().string());
  auto history = ClientTestAccess::history(*c, true);
  ASSERT_TRUE(history) << history.error().text();
  const auto file = history->path(historyDir(), "wss://chat.example/ws", "acc-1");
  const auto other = historyDir() / "other.db";
  // The temporary store is closed at the end of this statement and leaves a neighbouring file,
  // which shows that Logout removes one file and not the whole directory.
  ASSERT_TRUE(HistoryStore::open(other));
  ClientTestAccess::close(*c);
  ASSERT_TRUE(std::filesystem::exists(file));
  (void)c->Logout();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(other));
}

// The history is never opened here, so attachment cleanup must not depend on it. The folders
// differ only by account id.
TEST_F(HistoryClientTest, LogoutDeletesTheAccountsAttachmentFolderOnly) {
  auto c = client(stored(signedIn()), historyDir().string());
  auto mine = attachmentDirectory(dir.path().string(), "wss://chat.example/ws", "acc-1");
  auto theirs = attachmentDirectory(dir.path().string(), "wss://chat.example/ws", "acc-2");
  ASSERT_TRUE(mine && theirs);
  for (const auto& folder : {*mine, *theirs}) {
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(dir.write(std::filesystem::relative(folder / "0123456789abcdef01234567", dir.path()).string(),
                          toBytes("copy")));
  }
  (void)c->Logout();
  EXPECT_FALSE(std::filesystem::exists(*mine));
  EXPECT_TRUE(std::filesystem::exists(*theirs / "0123456789abcdef01234567"));
}

TEST_F(HistoryClientTest, CloseReleasesTheFile) {
  auto c = client(stored(signedIn()), historyDir().string());
  auto history = ClientTestAccess::history(*c, true);
  ASSERT_TRUE(history) << history.error().text();
  const auto file = history->path(historyDir(), "wss://chat.example/ws", "acc-1");
  // Shows that the file is held while the client has it open, which gives the successful open
  // after Close its meaning.
  EXPECT_FALSE(HistoryStore::open(file, std::chrono::milliseconds(0)));
  c->Close();
  EXPECT_FALSE(ClientTestAccess::holdsHistory(*c));
  // The test's own history value is still in scope, so Close must release the file itself and not
  // wait for the last holder to go away.
  EXPECT_TRUE(HistoryStore::open(file, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace mervik
