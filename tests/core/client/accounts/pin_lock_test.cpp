// The PIN lock of protected accounts through a Client against a fake website (and a fake chat
// server) on loopback: unlocking online and offline with its attempt limit shared between
// windows, PIN changes, the website account operations, the re-check after the chat server
// refused the token, and the mobile local PIN.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/account/pin_proof.hpp"
#include "core/account/shared_errors.hpp"
#include "core/client/accounts/account_window.hpp"
#include "core/client/accounts/accounts.hpp"
#include "core/client/client.hpp"
#include "core/client/history/history_keys.hpp"
#include "core/client/accounts/mobile_pin.hpp"
#include "core/client/accounts/offline_attempts.hpp"
#include "core_account/fake_website.hpp"
#include "support/fake_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_websocket_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik {

// Drives the PIN lock through Client objects while the website, the host and the chat server are
// fakes and the clock is moved by hand. A typical test builds the stored accounts, starts a client
// from them, scripts the website's answers and calls operations such as SwitchAccount or Connect.
// It then compares error texts, the accounts snapshot, the recorded requests and the private
// state, which this struct reads under the client's mutex. A wrapped history key lets a PIN be
// checked on the machine; without one a proof goes to the website, and a mobile client checks its
// local PIN.
struct PinLockTestAccess {
  static bool locked(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.accounts_.locked();
  }
  // Filled by an unlock done on this machine and kept until Connect trades it at the website;
  // empty after an unlock the website itself checked.
  static std::string pendingProof(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.history_.pendingProof();
  }
  // The token the website gave in exchange for a proof. It stays empty after an unlock on this
  // machine until that exchange has happened.
  static std::string access(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.accounts_.access();
  }
  static bool holdsHistory(Client& c) {
    std::lock_guard lock(c.mu_);
    return c.history_.current().has_value();
  }
};

namespace {

using namespace std::chrono_literals;
using test::FakeHost;
using test::FakeWebsite;
using test::jsonReply;
using test::RecordedRequest;

// A low count keeps the key derivation quick. The helpers here and settings() must use the same
// count, or the expected proofs and wrapped keys would not match the client's.
constexpr std::uint32_t kFast = 1000;
constexpr std::int64_t kStart = 1'700'000'000;
const std::string kToken = "stored-token-1";
const std::string kPIN = "123456";
const std::string kWrongPIN = "654321";

using Access = PinLockTestAccess;

// The proof depends on the account's token as well as the PIN, so an account with another token
// needs that token passed here.
std::string proofOf(const std::string& pin, const std::string& token = kToken) {
  auto proof = pinProof(token, pin, kFast);
  return proof ? *proof : "";
}

// A body that is not a JSON object becomes an empty one, so a bad request shows up as a failed
// comparison of its fields and does not end the test run.
boost::json::object bodyOf(const RecordedRequest& r) {
  auto parsed = parseJson(r.body);
  return parsed && parsed->is_object() ? parsed->get_object() : boost::json::object{};
}

// The marker tells a missing member from an empty string, which matters where a request must not
// carry a field at all.
std::string field(const boost::json::object& o, const char* name) {
  return std::string(memberString(o, name).value_or("(absent)"));
}

// The accounts shared by window processes, in memory; `others` are claimed by other windows.
class SharedStore final : public WindowStore {
 public:
  SharedStore(std::string text, std::set<std::string> others) : text_(std::move(text)), others_(std::move(others)) {}

  Result<ReleaseClaim> Claim(const std::string& id) override {
    std::lock_guard lock(mu_);
    // An id already claimed through this store is refused like one held by another window, so
    // claiming twice without a release fails.
    if (others_.contains(id) || ours_.contains(id)) return fail(errAccountInUse);
    ours_.insert(id);
    // The release runs later, when the lock taken by Claim is gone, and so takes the mutex itself.
    // It keeps a plain pointer to the store, which has to outlive the claims it gave out.
    return ReleaseClaim([this, id] {
      std::lock_guard lock(mu_);
      ours_.erase(id);
    });
  }
  bool InUse(const std::string& id) override {
    std::lock_guard lock(mu_);
    return others_.contains(id) || ours_.contains(id);
  }
  Result<std::string> Read() override {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The mutex is held from reading the text to replacing it, so two changes cannot mix. The change
  // must therefore not call back into the store, as std::mutex is not recursive. If it fails, the
  // old text stays.
  Result<void> Update(const Context&, const StoreChange& change) override {
    std::lock_guard lock(mu_);
    auto next = change(text_);
    if (!next) return fail(next.error());
    text_ = *next;
    return {};
  }
  std::set<std::string> ours() const {
    std::lock_guard lock(mu_);
    return ours_;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::set<std::string> others_;
  std::set<std::string> ours_;
};

// The clients are locals of the test bodies, so they are destroyed before the servers, the folder
// and the clock they use.
class PinLockTest : public ::testing::Test {
 protected:
  FakeWebsite website;
  FakeHost host;
  test::TempDir dir;
  test::FakeWebSocketServer chat;
  // One clock serves all clients of a test, so moving it moves time for every window. The time
  // function in settings() holds its own reference to it, and the value is atomic because a client
  // may read it from another thread.
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(kStart);

  void SetUp() override {
    host.setWebsite(website.service());
    host.setConfig(Config{chat.url("/ws"), "", ""});
  }

  ClientSettings settings() const {
    ClientSettings s;
    s.historyPinIterations = kFast;
    s.pinProofIterations = kFast;
    s.readDeadline = 5s;
    s.writeDeadline = 2s;
    s.now = [clock = clock] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load())); };
    return s;
  }

  std::filesystem::path historyDir() const { return dir.path() / "history"; }

  // Clients of one test get the same data folder and so share the counters file, as the windows of
  // one user do. Passing false for history leaves the history folder empty.
  std::unique_ptr<Client> client(const std::string& stored, const std::string& device = "desktop",
                                 bool history = true, std::shared_ptr<AccountWindow> window = nullptr) {
    Platform p = host.platform();
    p.Window = std::move(window);
    p.Device = device;
    p.DataDir = dir.path().string();
    p.HistoryDir = history ? historyDir().string() : "";
    p.IdleTime = nullptr;
    return Client::New(Context::background(), stored, std::move(p), settings());
  }

  // A protected account whose history key is kept here, wrapped under `pin`.
  static savedAccount protectedWithKey(const std::string& pin = kPIN, const std::string& id = "acc-1") {
    savedAccount a;
    a.Name = "Аня";
    a.Token = kToken;
    a.Protected = true;
    // The id goes into the wrapping, so it has to be the id the record is stored under; the record
    // for acc-3 passes its own.
    auto wrapped = wrapHistoryKey(id, pin, randomBytes(32), kFast);
    a.HistoryKey = wrapped ? *wrapped : "";
    return a;
  }
  static savedAccount plain(const std::string& token = kToken) {
    savedAccount a;
    a.Name = "Аня";
    a.Token = token;
    return a;
  }
  static std::string stored(std::map<std::string, savedAccount> accounts, const std::string& active = "acc-1") {
    return accountStoreJson(accountStore{active, std::move(accounts)});
  }

  // Gives copies in the order the website received them, so back() is the latest request to that
  // endpoint.
  std::vector<RecordedRequest> requestsTo(std::string_view endpoint) {
    std::vector<RecordedRequest> out;
    for (auto& r : website.server().requests()) {
      if (r.path == FakeWebsite::path(endpoint)) out.push_back(r);
    }
    return out;
  }
  // Counts requests to any endpoint, which lets a test show that nothing was sent to the website.
  std::size_t websiteRequests() { return website.server().requestCount(); }

  // The session lookup knows `token` only.
  void knownToken(const std::string& token) {
    // Any other bearer token gets a 401, so passing a token that no account holds makes the
    // website disown the stored one.
    website.server().on("GET", FakeWebsite::path("session"), [token](const RecordedRequest& r) {
      if (r.headers.get("Authorization").value_or("") != "Bearer " + token) return jsonReply(401, "{}");
      return jsonReply(200, R"({"SessionID":"s","Subject":"acc-1","Email":"a@example.org","Expires":4102444800})");
    });
  }
};

TEST_F(PinLockTest, ClientStartsLockedForAProtectedActiveAccount) {
  // The lock is in place as soon as the client exists, before any switch, and holds back both the
  // chat connection and the account operations.
  auto c = client(stored({{"acc-1", protectedWithKey()}}));
  EXPECT_TRUE(Access::locked(*c));
  auto connected = c->Connect("a", "nick");
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().text(), "Требуется PIN-код");
  auto sessions = c->AccountSessions("acc-1");
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error().text(), "Требуется PIN-код");
  // The same account without protection starts unlocked.
  EXPECT_FALSE(Access::locked(*client(stored({{"acc-1", plain()}}))));
}

TEST_F(PinLockTest, MalformedPinsAreRefusedBeforeAnyRequestOrDecryption) {
  // A PIN is 6 to 12 ASCII digits. These are empty, one digit short, one digit too long, contain a
  // letter, or use six full-width digits, which are not the characters 0 to 9.
  const std::string pins[] = {"", "12345", "1234567890123", "12345a", "１２３４５６"};
  struct Setup {
    const char* name;
    savedAccount record;
    bool history;
  };
  const Setup setups[] = {{"offline", protectedWithKey(), true}, {"online", protectedWithKey(), false}};
  for (const auto& setup : setups) {
    auto c = client(stored({{"acc-1", setup.record}}), "desktop", setup.history);
    for (const auto& pin : pins) {
      auto switched = c->SwitchAccount("acc-1", pin);
      ASSERT_FALSE(switched) << setup.name << " " << pin;
      EXPECT_EQ(switched.error().text(), "Требуется PIN-код") << setup.name << " " << pin;
    }
    EXPECT_TRUE(Access::locked(*c)) << setup.name;
    // A malformed PIN is not an attempt: it adds no failure and so brings no wait closer.
    EXPECT_EQ(c->accountsSnapshot().Accounts.at("acc-1").OfflineFailures, 0) << setup.name;
  }
  EXPECT_EQ(websiteRequests(), 0u);
}

TEST_F(PinLockTest, SwitchToAnAccountThatIsNotSavedOrToNone) {
  auto c = client(stored({{"acc-1", plain()}}));
  auto missing = c->SwitchAccount("acc-9", kPIN);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Аккаунт не найден");
  // A failed switch leaves the earlier account active.
  EXPECT_EQ(c->ActiveAccountID(), "acc-1");
  // The empty id stands for no account and needs no PIN.
  ASSERT_TRUE(c->SwitchAccount("", ""));
  EXPECT_EQ(c->ActiveAccountID(), "");
  ASSERT_TRUE(c->SwitchAccount("acc-1", ""));
  EXPECT_EQ(c->ActiveAccountID(), "acc-1");
  EXPECT_EQ(websiteRequests(), 0u);
}

TEST_F(PinLockTest, SwitchClaimsTheAccountAndKeepsOnlyTheActiveClaim) {
  auto store = std::make_shared<SharedStore>(stored({{"acc-1", plain()}, {"acc-2", plain("token-2")},
                                                     {"acc-3", protectedWithKey(kPIN, "acc-3")}}, ""),
                                             std::set<std::string>{"acc-2"});
  // The client gets no accounts text of its own; they come from the window's store, where acc-2 is
  // already claimed by another window.
  auto c = client("", "desktop", true, std::make_shared<AccountWindow>(store, false));
  struct Case {
    std::string id;
    std::string pin;
    const char* error;  // nullptr: success
    std::string active;
  };
  // The rows run in order on one client, so each starts from the account the row before left
  // active. The wrong PIN for acc-3 keeps acc-1, the right one moves on to acc-3, and the empty id
  // ends with none.
  const Case cases[] = {
      {"acc-2", "", "Аккаунт уже открыт в другом окне", ""},
      {"acc-1", "", nullptr, "acc-1"},
      {"acc-9", "", "Аккаунт не найден", "acc-1"},
      {"acc-3", kWrongPIN, "Неверный PIN-код", "acc-1"},
      {"acc-3", kPIN, nullptr, "acc-3"},
      {"", "", nullptr, ""},
  };
  for (const auto& k : cases) {
    auto switched = c->SwitchAccount(k.id, k.pin);
    if (k.error) {
      ASSERT_FALSE(switched) << k.id;
      EXPECT_EQ(switched.error().text(), k.error) << k.id;
    } else {
      ASSERT_TRUE(switched) << k.id << ": " << switched.error().text();
    }
    EXPECT_EQ(c->ActiveAccountID(), k.active) << k.id;
    // Holds after failures too: an account claimed for a switch that then fails has to be given
    // back, and the active one stays claimed. After the wrong PIN for acc-3 the set is still just
    // acc-1.
    EXPECT_EQ(store->ours(), k.active.empty() ? std::set<std::string>{} : std::set<std::string>{k.active}) << k.id;
    if (k.id == "acc-3" && k.error) {
      // The wrong attempt is in the shared store for the other windows.
      EXPECT_EQ(restoreAccounts(store->text()).Accounts.at("acc-3").OfflineFailures, 1);
    }
  }
  // The successful unlock cleared the one failure in the shared store as well, not only in this
  // client.
  EXPECT_EQ(restoreAccounts(store->text()).Accounts.at("acc-3").OfflineFailures, 0);
  EXPECT_EQ(websiteRequests(), 0u);
}

TEST_F(PinLockTest, OnlineUnlockSendsOnlyTheProofAndUsesTheAccessToken) {
  savedAccount record = plain();
  record.Protected = true;  // no history key yet: the website checks the PIN
  auto c = client(stored({{"acc-1", record}}));

  // The scripted answer stays until it is replaced, so it has to be set before the call that
  // should receive it.
  website.answer("pin", 403, R"({"error":"wrong pin"})");
  auto wrong = c->SwitchAccount("acc-1", kWrongPIN);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Неверный PIN-код");
  EXPECT_TRUE(Access::locked(*c));

  website.answer("pin", 200, R"({"token":"access-1","protected":true})");
  auto unlocked = c->SwitchAccount("acc-1", kPIN);
  ASSERT_TRUE(unlocked) << unlocked.error().text();
  EXPECT_FALSE(Access::locked(*c));
  EXPECT_EQ(Access::access(*c), "access-1");
  // The website has already taken the proof, so there is nothing left for Connect to trade.
  EXPECT_EQ(Access::pendingProof(*c), "");
  EXPECT_TRUE(Access::holdsHistory(*c));

  auto pins = requestsTo("pin");
  ASSERT_EQ(pins.size(), 2u);
  for (const auto& r : pins) {
    // Both attempts are authorised by the stored token, as there is no access token before the
    // unlock. Neither PIN may appear in either body, not even the wrong one.
    EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer " + kToken);
    EXPECT_EQ(r.body.find("123456"), std::string::npos);
    EXPECT_EQ(r.body.find("654321"), std::string::npos);
  }
  EXPECT_EQ(field(bodyOf(pins[0]), "proof"), proofOf(kWrongPIN));
  EXPECT_EQ(field(bodyOf(pins[1]), "action"), "unlock");
  EXPECT_EQ(field(bodyOf(pins[1]), "proof"), proofOf(kPIN));

  // The key made for the new history is wrapped under the PIN that unlocked it.
  savedAccount saved = c->accountsSnapshot().Accounts.at("acc-1");
  EXPECT_EQ(saved.HistoryKey.size(), 102u);
  EXPECT_TRUE(unlockHistoryKey("acc-1", kPIN, saved, kFast));

  website.answer("sessions", 200, R"({"sessions":[{"id":"s1","canRevoke":true,"current":true}]})");
  auto sessions = c->AccountSessions("acc-1");
  ASSERT_TRUE(sessions) << sessions.error().text();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].ID, "s1");
  // Once unlocked, account operations carry the access token and no longer the stored one.
  EXPECT_EQ(requestsTo("sessions").back().headers.get("Authorization").value_or(""), "Bearer access-1");
}

TEST_F(PinLockTest, OfflineUnlockLimitsWrongPinsAcrossWindowsAndResetsOnSuccess) {
  // Both clients start from this text, which knows of no failures, so the second can learn of them
  // only through the shared counters file.
  const std::string text = stored({{"acc-1", protectedWithKey()}});
  auto first = client(text);
  // The fifth attempt is still tested and answered as a wrong PIN; the wait it causes applies to
  // the next one.
  for (int i = 1; i <= 5; ++i) {
    auto wrong = first->SwitchAccount("acc-1", kWrongPIN);
    ASSERT_FALSE(wrong) << i;
    EXPECT_EQ(wrong.error().text(), "Неверный PIN-код") << i;
  }
  savedAccount counted = first->accountsSnapshot().Accounts.at("acc-1");
  EXPECT_EQ(counted.OfflineFailures, 5);
  EXPECT_EQ(counted.OfflineRetryAfter, kStart + 60);

  // The sixth attempt within the minute is refused without testing, even with the right PIN,
  // here and in a second window that starts from the old stored accounts.
  auto second = client(text);
  for (Client* c : {first.get(), second.get()}) {
    auto early = c->SwitchAccount("acc-1", kPIN);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(), "Слишком много попыток. Попробуйте позже");
    EXPECT_TRUE(Access::locked(*c));
  }
  // The time is now kStart + 59, one second before the wait ends. The refused attempts above have
  // not pushed that end back, as the step to kStart + 60 shows.
  clock->fetch_add(59);
  auto stillEarly = second->SwitchAccount("acc-1", kPIN);
  ASSERT_FALSE(stillEarly);
  EXPECT_EQ(stillEarly.error().text(), "Слишком много попыток. Попробуйте позже");

  clock->fetch_add(1);
  auto unlocked = first->SwitchAccount("acc-1", kPIN);
  ASSERT_TRUE(unlocked) << unlocked.error().text();
  EXPECT_FALSE(Access::locked(*first));
  EXPECT_TRUE(Access::holdsHistory(*first));
  // The PIN was checked against the wrapped history key only, so the proof is kept for the website
  // and there is no access token yet.
  EXPECT_EQ(Access::pendingProof(*first), proofOf(kPIN));
  EXPECT_EQ(Access::access(*first), "");
  savedAccount reset = first->accountsSnapshot().Accounts.at("acc-1");
  EXPECT_EQ(reset.OfflineFailures, 0);
  EXPECT_EQ(reset.OfflineRetryAfter, 0);
  // Reads the file directly under the key made from the website's origin and the account id, to
  // show that the reset reached the shared counters and not just this client's record.
  auto shared = OfflineAttempts(dir.path() / "Mervik" / "pin-attempts.json")
                    .read(offlineAttemptsKey(website.service().Origin, "acc-1"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, AttemptCounters{});
  // The history opened without the website: no proof has left the machine yet.
  EXPECT_EQ(websiteRequests(), 0u);

  // A wrong PIN afterwards counts from zero again.
  auto again = second->SwitchAccount("acc-1", kWrongPIN);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Неверный PIN-код");
  // One failure and not six, because the success in the first window cleared the counters that
  // both use.
  EXPECT_EQ(second->accountsSnapshot().Accounts.at("acc-1").OfflineFailures, 1);
}

TEST_F(PinLockTest, ConnectTradesThePendingProofFirst) {
  auto c = client(stored({{"acc-1", protectedWithKey()}}));
  ASSERT_TRUE(c->SwitchAccount("acc-1", kPIN));

  // The website does not answer usefully: the proof stays pending for the next attempt.
  website.answer("pin", 500, "{}");
  auto down = c->Connect("a", "nick");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "Не удалось подключиться к серверу. Проверьте сеть и адрес сервера");
  // A server error says nothing about the PIN, so the client stays unlocked and keeps the proof.
  // The chat server sees no connection, because the trade has to succeed first.
  EXPECT_EQ(Access::pendingProof(*c), proofOf(kPIN));
  EXPECT_FALSE(Access::locked(*c));
  EXPECT_EQ(chat.connectionCount(), 0u);

  website.answer("pin", 200, R"({"token":"access-7"})");
  auto connected = c->Connect("b", "nick");
  ASSERT_TRUE(connected) << connected.error().text();
  auto conn = chat.waitForConnection(0, 5s);
  ASSERT_NE(conn, nullptr);
  // The chat handshake carries the token that was just traded for the proof, not the stored one.
  EXPECT_EQ(conn->handshake().headers.get("X-Mervik-Session").value_or(""), "access-7");
  EXPECT_EQ(Access::pendingProof(*c), "");
  auto pins = requestsTo("pin");
  // One request for each Connect, both with the same proof: the failed trade neither used it up
  // nor was repeated within the call.
  ASSERT_EQ(pins.size(), 2u);
  for (const auto& r : pins) {
    EXPECT_EQ(field(bodyOf(r), "action"), "unlock");
    EXPECT_EQ(field(bodyOf(r), "proof"), proofOf(kPIN));
    EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer " + kToken);
  }
}

TEST_F(PinLockTest, RefusedPendingProofLocksTheClient) {
  struct Case {
    const char* name;
    int unlockStatus;
    const char* pinStatus;  // the answer to the re-check after a 401
    const char* error;
    bool expired;
  };
  // A 403 settles the matter by itself, so the first row has no status answer. After a 401 the
  // client asks for the status, and that answer decides between asking for the PIN and asking for
  // a new sign-in. All three lock the client.
  const Case cases[] = {
      {"wrong proof", 403, "", "Требуется PIN-код", false},
      {"token refused, still protected", 401, R"({"protected":true})", "Требуется PIN-код", false},
      {"token refused, expired", 401, R"({"protected":true,"expired":true})", "Требуется повторный вход в Mervik", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = client(stored({{"acc-1", protectedWithKey()}}));
    ASSERT_TRUE(c->SwitchAccount("acc-1", kPIN));
    // Unlock and status go to the same endpoint, so the handler tells them apart by the action in
    // the body.
    website.server().on("POST", FakeWebsite::path("pin"), [&](const RecordedRequest& r) {
      if (field(bodyOf(r), "action") == "unlock") return jsonReply(k.unlockStatus, "{}");
      return jsonReply(200, k.pinStatus);
    });
    auto refused = c->Connect("a", "nick");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), k.error);
    EXPECT_TRUE(Access::locked(*c));
    // Locking again must also drop the open history and the proof; otherwise the client would
    // still hold what the refused PIN had opened.
    EXPECT_FALSE(Access::holdsHistory(*c));
    EXPECT_EQ(Access::pendingProof(*c), "");
    EXPECT_EQ(c->accountsSnapshot().Accounts.at("acc-1").Expired, k.expired);
    EXPECT_EQ(chat.connectionCount(), 0u);
  }
}

TEST_F(PinLockTest, RefusedTokenAtConnectRechecksTheAccount) {
  struct Case {
    const char* name;
    bool startProtected;     // unlocked online before connecting
    const char* pinStatus;   // the website's answer to "status"
    bool lookupKnowsToken;
    const char* error;
    bool locked;
    bool isProtected;
    bool expired;
  };
  // The chat server refuses the token in each row, and the website's status and session lookup
  // decide what that means. Without protection a known token leaves just the connection error,
  // while an unknown one marks the account expired without locking it. In the last row the PIN is
  // gone at the website, so the record loses its protection and the account has to be chosen
  // again.
  const Case cases[] = {
      {"nothing changed", false, R"({"protected":false})", true, "Не удалось восстановить соединение с сервером",
       false, false, false},
      {"now protected", false, R"({"protected":true})", true, "Требуется PIN-код", true, true, false},
      {"protected and expired", false, R"({"protected":true,"expired":true})", true,
       "Требуется повторный вход в Mervik", true, true, true},
      {"token gone", false, R"({"protected":false})", false, "Требуется повторный вход в Mervik", false, false, true},
      {"PIN removed elsewhere", true, R"({"protected":false})", true,
       "Защита аккаунта изменилась. Выберите аккаунт ещё раз", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    savedAccount record = plain();
    record.Protected = c.startProtected;
    auto client = this->client(stored({{"acc-1", record}}), "desktop", false);
    if (c.startProtected) {
      // The unlock and the later status check use the same endpoint, so this token answer must be
      // used up by the switch before the status answer replaces it.
      website.answer("pin", 200, R"({"token":"access-1"})");
      ASSERT_TRUE(client->SwitchAccount("acc-1", kPIN));
    }
    // The refusal is a 401 to the WebSocket handshake, which is what starts the re-check.
    chat.setDefaultScript(test::WsScript::refuse(401));
    website.answer("pin", 200, c.pinStatus);
    knownToken(c.lookupKnowsToken ? kToken : "someone-else");
    auto connected = client->Connect("a", "nick");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), c.error);
    EXPECT_EQ(Access::locked(*client), c.locked);
    savedAccount after = client->accountsSnapshot().Accounts.at("acc-1");
    EXPECT_EQ(after.Protected, c.isProtected);
    EXPECT_EQ(after.Expired, c.expired);
    auto status = requestsTo("pin").back();
    EXPECT_EQ(field(bodyOf(status), "action"), "status");
    // The status is asked with the stored token, even in the last row, where the client holds an
    // access token.
    EXPECT_EQ(status.headers.get("Authorization").value_or(""), "Bearer " + kToken);
  }
}

TEST_F(PinLockTest, SetAccountPinEnablesChangesAndRemovesThePin) {
  auto c = client(stored({{"acc-1", plain()}}));
  // No PIN to remove: nothing to ask the website.
  ASSERT_TRUE(c->SetAccountPIN("acc-1", "", ""));
  EXPECT_EQ(websiteRequests(), 0u);
  // One digit below the minimum, one above the maximum, and a letter in a PIN of the right length.
  // They are refused here, without a request.
  const std::string badPins[] = {"12345", "1234567890123", "12a456"};
  for (const auto& pin : badPins) {
    auto bad = c->SetAccountPIN("acc-1", "", pin);
    ASSERT_FALSE(bad) << pin;
    EXPECT_EQ(bad.error().text(), "Введите от 6 до 12 цифр") << pin;
  }
  EXPECT_EQ(websiteRequests(), 0u);
  // Only the active account's PIN can be changed, so another id is refused, with the same text as
  // for a missing PIN.
  auto otherAccount = c->SetAccountPIN("acc-2", "", kPIN);
  ASSERT_FALSE(otherAccount);
  EXPECT_EQ(otherAccount.error().text(), "Требуется PIN-код");

  website.answer("pin", 200, R"({"token":"access-1","protected":true})");
  auto enabled = c->SetAccountPIN("acc-1", "", kPIN);
  ASSERT_TRUE(enabled) << enabled.error().text();
  auto enable = bodyOf(requestsTo("pin").back());
  EXPECT_EQ(field(enable, "action"), "enable");
  EXPECT_EQ(field(enable, "new"), proofOf(kPIN));
  // There is no current PIN to prove when the first one is set, so the request must leave the
  // field out.
  EXPECT_EQ(field(enable, "proof"), "(absent)");
  savedAccount after = c->accountsSnapshot().Accounts.at("acc-1");
  EXPECT_TRUE(after.Protected);
  EXPECT_EQ(after.HistoryKey.size(), 102u);
  // The unlock gets a copy, so that after keeps the key text for the comparison with the refused
  // change below.
  savedAccount copy = after;
  EXPECT_TRUE(unlockHistoryKey("acc-1", kPIN, copy, kFast));
  EXPECT_EQ(Access::access(*c), "access-1");

  // The current PIN must have the format; a refused change leaves the key as it was.
  auto noCurrent = c->SetAccountPIN("acc-1", "", "111111");
  ASSERT_FALSE(noCurrent);
  EXPECT_EQ(noCurrent.error().text(), "Требуется PIN-код");
  website.answer("pin", 403, "{}");
  auto refused = c->SetAccountPIN("acc-1", kWrongPIN, "111111");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Неверный PIN-код");
  // The website refused the change, so the key must stay wrapped under the old PIN. If it were
  // wrapped anew before the answer, the history would need a PIN the website does not accept.
  EXPECT_EQ(c->accountsSnapshot().Accounts.at("acc-1").HistoryKey, after.HistoryKey);
  EXPECT_EQ(Access::access(*c), "access-1");

  website.answer("pin", 200, R"({"token":"access-2","protected":true})");
  ASSERT_TRUE(c->SetAccountPIN("acc-1", kPIN, "111111"));
  auto change = bodyOf(requestsTo("pin").back());
  EXPECT_EQ(field(change, "action"), "change");
  EXPECT_EQ(field(change, "proof"), proofOf(kPIN));
  EXPECT_EQ(field(change, "new"), proofOf("111111"));
  copy = c->accountsSnapshot().Accounts.at("acc-1");
  // The key is now wrapped under the new PIN alone: that one opens it and the old one no longer
  // does.
  EXPECT_TRUE(unlockHistoryKey("acc-1", "111111", copy, kFast));
  EXPECT_FALSE(unlockHistoryKey("acc-1", kPIN, copy, kFast));

  website.answer("pin", 200, R"({"protected":false})");
  ASSERT_TRUE(c->SetAccountPIN("acc-1", "111111", ""));
  auto disable = bodyOf(requestsTo("pin").back());
  EXPECT_EQ(field(disable, "action"), "disable");
  EXPECT_EQ(field(disable, "proof"), proofOf("111111"));
  EXPECT_EQ(field(disable, "new"), "(absent)");
  after = c->accountsSnapshot().Accounts.at("acc-1");
  EXPECT_FALSE(after.Protected);
  // With the PIN gone the key is stored unwrapped, which is shorter than the 102 characters of the
  // wrapped form.
  EXPECT_EQ(after.HistoryKey.size(), 43u);
}

TEST_F(PinLockTest, AccountOperationsNeedTheUnlockedActiveAccount) {
  auto c = client(stored({{"acc-1", plain()}, {"acc-2", plain("token-2")}}));
  auto locked = client(stored({{"acc-1", protectedWithKey()}}));
  struct Case {
    Client* client;
    std::string id;
    const char* error;
  };
  // A saved but inactive account and an empty id both ask for a new sign-in. The active account of
  // a locked client asks for the PIN instead.
  const Case cases[] = {
      {c.get(), "acc-2", "Требуется повторный вход в Mervik"},
      {c.get(), "", "Требуется повторный вход в Mervik"},
      {locked.get(), "acc-1", "Требуется PIN-код"},
  };
  for (const auto& k : cases) {
    auto sessions = k.client->AccountSessions(k.id);
    ASSERT_FALSE(sessions) << k.id;
    EXPECT_EQ(sessions.error().text(), k.error) << k.id;
    auto revoked = k.client->RevokeSession(k.id, "s1");
    ASSERT_FALSE(revoked) << k.id;
    EXPECT_EQ(revoked.error().text(), k.error) << k.id;
    auto totp = k.client->AccountTOTP(k.id, "status", "");
    ASSERT_FALSE(totp) << k.id;
    EXPECT_EQ(totp.error().text(), k.error) << k.id;
  }
  // The refusals above come before any request, for all three operations.
  EXPECT_EQ(websiteRequests(), 0u);

  website.answer("totp", 200, R"({"enabled":true,"recoveryCodes":["r1","r2"]})");
  auto totp = c->AccountTOTP("acc-1", "enable", "123456");
  ASSERT_TRUE(totp) << totp.error().text();
  EXPECT_TRUE(totp->Enabled);
  EXPECT_EQ(totp->RecoveryCodes, (std::vector<std::string>{"r1", "r2"}));
  auto request = requestsTo("totp").back();
  EXPECT_EQ(field(bodyOf(request), "action"), "enable");
  EXPECT_EQ(request.headers.get("Authorization").value_or(""), "Bearer " + kToken);

  website.server().on("POST", FakeWebsite::path("sessions"), jsonReply(200, "{}"));
  ASSERT_TRUE(c->RevokeSession("acc-1", "s-9"));
  EXPECT_NE(requestsTo("sessions").back().body.find("s-9"), std::string::npos);
}

TEST_F(PinLockTest, NoPinProofOrTokenInAnyLogLine) {
  // Guards the lines, since the client may log from threads of its own.
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    // The client lives in an inner block, so it is closed and destroyed while the sink is still
    // set and its last log lines are checked too.
    auto c = client(stored({{"acc-1", protectedWithKey()}}));
    EXPECT_FALSE(c->SwitchAccount("acc-1", kWrongPIN));
    ASSERT_TRUE(c->SwitchAccount("acc-1", kPIN));
    website.answer("pin", 200, R"({"token":"access-secret-1"})");
    // With the chat server refusing the token and the session lookup failing, Connect also runs
    // through its error paths, where a token could slip into a message.
    chat.setDefaultScript(test::WsScript::refuse(401));
    website.answer("session", 500, "{}");
    EXPECT_FALSE(c->Connect("a", "nick"));
    website.answer("pin", 403, "{}");
    EXPECT_FALSE(c->SetAccountPIN("acc-1", kPIN, "111111"));
    c->Close();
  }
  // The sink refers to locals of this test, so it has to be removed before they go out of scope.
  setLogSinkForTesting(nullptr);
  // The proofs are listed beside the PINs because they unlock the account at the website just as
  // the PIN would.
  const std::string secrets[] = {kPIN, kWrongPIN, "111111", proofOf(kPIN), proofOf("111111"), kToken,
                                 "access-secret-1"};
  std::lock_guard lock(mu);
  for (const auto& line : lines) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(PinLockTest, MobileLocalPinIsSetCheckedAndLimited) {
  auto c = client(stored({{"acc-1", plain()}}), "mobile");
  ASSERT_TRUE(c->SetAccountPIN("acc-1", "", kPIN));
  // On a mobile client the PIN is purely local: setting it asks the website nothing, and the
  // record gets a LocalPIN instead of the website's protection.
  EXPECT_EQ(websiteRequests(), 0u);
  savedAccount record = c->accountsSnapshot().Accounts.at("acc-1");
  ASSERT_TRUE(record.LocalPIN.has_value());
  auto local = MobilePIN::fromJson(*record.LocalPIN);
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->Salt.size(), 16u);
  EXPECT_EQ(local->Hash.size(), 32u);
  // A count of zero is left out of the stored JSON and not written as 0.
  EXPECT_FALSE(record.LocalPIN->as_object().contains("Failures"));
  EXPECT_EQ(record.HistoryKey.size(), 102u);  // the key now needs the local PIN

  const std::string text = accountStoreJson(c->accountsSnapshot());
  // Starting from the saved text stands for an app restart: the PIN was set on the unlocked
  // client, but the new one begins locked.
  auto restarted = client(text, "mobile");
  EXPECT_TRUE(Access::locked(*restarted));
  for (int i = 1; i <= 5; ++i) {
    auto wrong = restarted->SwitchAccount("acc-1", kWrongPIN);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "Неверный PIN-код");
  }
  auto early = restarted->SwitchAccount("acc-1", kPIN);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "Слишком много попыток. Попробуйте позже");
  auto counted = MobilePIN::fromJson(*restarted->accountsSnapshot().Accounts.at("acc-1").LocalPIN);
  ASSERT_TRUE(counted);
  // The waits are the same as on the desktop, 60 seconds after the fifth failure, but here the
  // counters are kept inside the LocalPIN record.
  EXPECT_EQ(counted->Failures, 5);
  EXPECT_EQ(counted->RetryAfter, kStart + 60);

  // This lands exactly on the retry time, kStart + 60, which is the first second that is allowed.
  clock->fetch_add(60);
  ASSERT_TRUE(restarted->SwitchAccount("acc-1", kPIN));
  EXPECT_FALSE(Access::locked(*restarted));
  EXPECT_TRUE(Access::holdsHistory(*restarted));
  auto reset = MobilePIN::fromJson(*restarted->accountsSnapshot().Accounts.at("acc-1").LocalPIN);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->Failures, 0);
  EXPECT_EQ(reset->RetryAfter, 0);

  // Removing the local PIN needs the current one and unwraps the key.
  auto wrongCurrent = restarted->SetAccountPIN("acc-1", kWrongPIN, "");
  ASSERT_FALSE(wrongCurrent);
  EXPECT_EQ(wrongCurrent.error().text(), "Неверный PIN-код");
  // The wrong PIN just before does not hold this up, since a single failure brings no wait.
  ASSERT_TRUE(restarted->SetAccountPIN("acc-1", kPIN, ""));
  record = restarted->accountsSnapshot().Accounts.at("acc-1");
  EXPECT_FALSE(record.LocalPIN.has_value());
  EXPECT_EQ(record.HistoryKey.size(), 43u);
  EXPECT_EQ(websiteRequests(), 0u);

  // A mobile host never unlocks website-protected or expired accounts with a PIN.
  savedAccount expired = plain();
  expired.Expired = true;
  // The PIN is the right one for acc-1, whose wrapped key could be opened with it, yet both
  // accounts ask for a new sign-in.
  auto refused = client(stored({{"acc-1", protectedWithKey()}, {"acc-2", expired}}), "mobile");
  for (const char* id : {"acc-1", "acc-2"}) {
    auto switched = refused->SwitchAccount(id, kPIN);
    ASSERT_FALSE(switched) << id;
    EXPECT_EQ(switched.error().text(), "Требуется повторный вход в Mervik") << id;
  }
}

TEST_F(PinLockTest, MobileRefusedTokenMarksTheAccountExpired) {
  struct Case {
    bool lookupKnowsToken;
    const char* error;
    bool expired;
  };
  // The session lookup decides: a token the website still knows leaves a plain connection error,
  // and one it rejects marks the account expired.
  const Case cases[] = {
      {true, "Не удалось восстановить соединение с сервером", false},
      {false, "Требуется повторный вход в Mervik", true},
  };
  for (const auto& k : cases) {
    auto c = client(stored({{"acc-1", plain()}}), "mobile");
    chat.setDefaultScript(test::WsScript::refuse(401));
    knownToken(k.lookupKnowsToken ? kToken : "other");
    auto connected = c->Connect("a", "nick");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().text(), k.error);
    EXPECT_EQ(c->accountsSnapshot().Accounts.at("acc-1").Expired, k.expired);
  }
}

TEST_F(PinLockTest, PushRegistrationGoesToTheFileService) {
  test::FakeHttpServer files;
  // The file service is reached over HTTP on the host, port and path of the chat address, so
  // /chat/ leads to /chat/files/push. The second field comes back below as the bearer key.
  host.setConfig(Config{"ws://127.0.0.1:" + std::to_string(files.port()) + "/chat/", "key-9", ""});
  auto c = client(stored({{"acc-1", plain()}}));
  // Registering with false as the last argument is refused for want of an account session. The
  // calls below pass true, which sends a DELETE.
  auto noSession = c->SyncPushDevice(Context::background(), "a", R"({"token":"push"})", false);
  ASSERT_FALSE(noSession);
  EXPECT_EQ(noSession.error().text(), "Требуется сеанс аккаунта");

  struct Case {
    int status;
    bool ok;
    bool registered;
  };
  // A 204 means removed, and a 404 means there was nothing to remove, which still succeeds but
  // returns false. Other answers are errors, even a 200.
  const Case cases[] = {{204, true, true}, {404, true, false}, {500, false, false}, {200, false, false}};
  for (const auto& k : cases) {
    files.on("DELETE", "/chat/files/push", test::FakeHttpReply::text(k.status, ""));
    auto removed = c->SyncPushDevice(Context::background(), "", R"({"token":"push"})", true);
    ASSERT_EQ(removed.has_value(), k.ok) << k.status;
    if (k.ok) {
      EXPECT_EQ(*removed, k.registered) << k.status;
    } else {
      EXPECT_EQ(removed.error().text(), "Не удалось обновить регистрацию уведомлений") << k.status;
    }
  }
  auto sent = files.requests().back();
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.body, R"({"token":"push"})");
  EXPECT_EQ(sent.headers.get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(sent.headers.get("Authorization").value_or(""), "Bearer key-9");
  // A removal goes out with the key alone and must not carry a session token.
  EXPECT_FALSE(sent.headers.get("X-Mervik-Session").has_value());
}

}  // namespace
}  // namespace mervik
