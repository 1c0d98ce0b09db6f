// Signing in and out through a Client against a fake website on loopback: the browser sign-in
// with a test "browser" that follows the page address and calls the callback, the e-mail
// steps, the saved accounts afterwards, and sign-out.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/account/shared_errors.hpp"
#include "core/client/accounts/account_window.hpp"
#include "core/client/accounts/accounts.hpp"
#include "core/client/client.hpp"
#include "core_account/fake_website.hpp"
#include "net/http_client.hpp"
#include "support/fake_host.hpp"
#include "util/json.hpp"
#include "sign_in_fragment.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
using test::FakeHost;
using test::FakeHttpReply;
using test::FakeWebsite;
using test::jsonReply;
using test::RecordedRequest;

// An upper bound for waits that normally end much sooner; it is spent in full only when something
// hangs.
constexpr auto kPatience = 10s;
// callBack hands this to the listener, and the exchange request must carry the same text in its
// body.
const std::string kCode(43, 'c');

using test::fragmentValues;

// Plays the browser that the sign-in page sends back: calls the callback of the page `address`.
Result<HttpResponse> callBack(const std::string& address, const std::string& code) {
  // One client serves all calls. Its proxy is off so that a proxy configured on the test machine
  // cannot take the loopback request.
  static HttpClient http([] {
    HttpClientOptions options;
    options.proxy = ProxyMode::None;
    return options;
  }());
  auto values = fragmentValues(address);
  HttpRequest request;
  // The page address carries the listener's port and the sign-in's state in its fragment; both are
  // echoed back here as a returning browser would do.
  request.url = "http://127.0.0.1:" + values["port"] + "/callback?state=" + values["state"] + "&code=" + code;
  request.timeLimit = 5s;
  // A failed send is a useful result too: tests read it as proof that the callback listener is
  // closed.
  return http.send(Context::background(), std::move(request));
}

std::string identityJson(const std::string& subject, const std::string& email) {
  return R"({"SessionID":"session-)" + subject + R"(","Subject":")" + subject + R"(","Email":")" + email +
         R"(","Expires":4102444800})";
}

savedAccount account(std::string name, std::string token, bool isProtected = false, bool expired = false) {
  savedAccount a;
  a.Name = std::move(name);
  a.Token = std::move(token);
  a.Protected = isProtected;
  a.Expired = expired;
  return a;
}

// Goes through accountStoreJson so that expected and stored accounts can be compared as whole
// strings. The map orders accounts by id, so the order in which a test lists them does not matter.
std::string storeJson(std::string active, std::map<std::string, savedAccount> accounts) {
  return accountStoreJson(accountStore{std::move(active), std::move(accounts)});
}

// The shared account store of window processes, in memory. `others` are the ids other windows hold.
class MemoryWindowStore final : public WindowStore {
 public:
  explicit MemoryWindowStore(std::string text) : text_(std::move(text)) {}

  // Refuses an id that is already held, whether by another window or by this process, so claims do
  // not nest. The returned function gives the claim back; it captures `this`, so the store must
  // still exist when it runs.
  Result<ReleaseClaim> Claim(const std::string& accountId) override {
    std::lock_guard lock(mu_);
    if (others_.contains(accountId) || ours_.contains(accountId)) return fail(errAccountInUse);
    ours_.insert(accountId);
    // The flag is shared by all copies of the release function, so only the first call erases the
    // id. A repeated call must do nothing, because the id may have been claimed again in the
    // meantime and erasing it would drop the newer claim.
    return ReleaseClaim([this, accountId, released = std::make_shared<bool>(false)] {
      if (*released) return;
      *released = true;
      std::lock_guard lock(mu_);
      ours_.erase(accountId);
    });
  }
  bool InUse(const std::string& accountId) override {
    std::lock_guard lock(mu_);
    return others_.contains(accountId) || ours_.contains(accountId);
  }
  Result<std::string> Read() override {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Runs `change` on the current text while holding the lock, so no other write can slip in
  // between the read and the write based on it. For the same reason `change` must not call back
  // into this store: the mutex is not recursive. If `change` fails, the text stays as it was.
  Result<void> Update(const Context&, const StoreChange& change) override {
    std::lock_guard lock(mu_);
    auto next = change(text_);
    if (!next) return fail(next.error());
    // Returning the same text is not counted as a write, so writes() tells how often the content
    // really changed through Update.
    if (*next != text_) {
      text_ = *next;
      ++writes_;
    }
    return {};
  }

  void holdElsewhere(const std::string& accountId) {
    std::lock_guard lock(mu_);
    // Kept apart from ours_, so a release made by this process cannot free an id that another
    // window holds.
    others_.insert(accountId);
  }
  // Another window's write.
  void setText(std::string text) {
    // Leaves writes_ alone, since that counts only what went through Update.
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // The ids this process holds.
  std::set<std::string> ours() const {
    std::lock_guard lock(mu_);
    return ours_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::set<std::string> others_;
  std::set<std::string> ours_;
  int writes_ = 0;
};

// A fake website and a fake host whose platform reaches it and records the stored accounts.
struct LoginEnv {
  FakeWebsite website;
  FakeHost host;

  LoginEnv() {
    host.setWebsite(website.service());
    // A default answer for tests that sign out in passing; SignOut replaces it with the answer of
    // each row.
    website.answer("logout", 200, "{}");
  }

  // Without a window the client saves through the host's StoreToken, which lastStored reads back;
  // with one it saves through the window store and StoreToken stays unused. Tests declare the
  // LoginEnv before the client, so the client is destroyed while its website and host still exist.
  std::unique_ptr<Client> client(const std::string& stored = "", std::shared_ptr<AccountWindow> window = nullptr,
                                 const std::string& device = "desktop") {
    Platform platform = host.platform();
    platform.Window = std::move(window);
    platform.Device = device;
    return Client::New(Context::background(), stored, std::move(platform));
  }

  // The session lookup answers by the bearer token; unknown tokens get 401.
  void identities(std::map<std::string, FakeHttpReply> byToken) {
    // The handler owns the map because it answers requests long after this function has returned.
    // A header without the "Bearer " prefix is looked up as an empty token.
    website.server().on("GET", FakeWebsite::path("session"), [byToken = std::move(byToken)](const RecordedRequest& r) {
      std::string auth(r.headers.get("Authorization").value_or(""));
      auto found = byToken.find(auth.starts_with("Bearer ") ? auth.substr(7) : "");
      return found != byToken.end() ? found->second : jsonReply(401, "{}");
    });
  }

  std::vector<RecordedRequest> requestsTo(std::string_view endpoint) {
    std::vector<RecordedRequest> out;
    for (auto& r : website.server().requests()) {
      // Compares the path alone, so requests count whatever their method, and they keep the order
      // in which the server lists them.
      if (r.path == FakeWebsite::path(endpoint)) out.push_back(r);
    }
    return out;
  }

  // The bearer tokens of the requests to `endpoint`, in order.
  std::vector<std::string> bearers(std::string_view endpoint) {
    std::vector<std::string> out;
    // A request without the header adds an empty string, so the list still has one entry per
    // request and a missing token shows up in the comparison.
    for (auto& r : requestsTo(endpoint)) out.emplace_back(r.headers.get("Authorization").value_or(""));
    return out;
  }

  // The text of the last StoreToken call, a failed one included ("(nothing stored)" without
  // one), to compare with storeJson.
  std::string lastStored() const {
    auto stored = host.storedTokens();
    // The marker keeps "no call at all" apart from a call with an empty text, which is what
    // removing the last account produces.
    if (stored.empty()) return "(nothing stored)";
    // Accounts are stored under the website's origin, so a write under another name fails the test
    // even when its text is right.
    EXPECT_EQ(stored.back().name, website.service().Origin);
    return stored.back().value;
  }
};

// A sign-in running on its own thread. Ending the scope cancels it, so a failed assertion never
// leaves a test waiting for the sign-in's five minutes.
template <typename T>
class Running {
 public:
  // Starts the run at once on a new thread. The client is held by reference and must outlive this
  // object, which tests ensure by declaring it first.
  Running(Client& client, std::function<T()> run)
      : client_(client), future_(std::async(std::launch::async, std::move(run))) {}
  // Repeats the cancel every 50 ms, because one that arrives before the thread has registered its
  // sign-in finds nothing to cancel. The future of std::async also waits for its thread when
  // destroyed, so the run has to be ended here. After get has returned a result the future is no
  // longer valid and the loop is skipped.
  ~Running() {
    while (future_.valid() && future_.wait_for(50ms) != std::future_status::ready) client_.CancelLogin();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The result; nullopt when it did not end within `timeout`.
  std::optional<T> get(std::chrono::milliseconds timeout = kPatience) {
    // A timeout leaves the future valid, so the destructor can still cancel the run. Returning a
    // result empties it, so neither get nor ended may be called after that: waiting on an empty
    // future is undefined.
    if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }
  bool ended() { return future_.wait_for(0ms) == std::future_status::ready; }

 private:
  Client& client_;
  std::future<T> future_;
};

// Running can be neither copied nor moved, so the helpers return the temporary directly and C++17
// constructs it in the caller's variable.
Running<Result<std::string>> startLogin(Client& client) {
  return Running<Result<std::string>>(client, [&client] { return client.Login(); });
}

// The request is captured by value because the thread may still use it after this function's
// parameter is gone.
Running<Result<EmailStep>> startEmailLogin(Client& client, EmailRequest request) {
  return Running<Result<EmailStep>>(client, [&client, request] { return client.EmailLogin(request); });
}

// Walks the whole browser path: Login opens the page, callBack delivers the code, the client
// exchanges it for a token, looks that token up and saves the account. Login blocks until the
// callback arrives, so it runs on its own thread while the test plays the browser.
TEST(BrowserSignIn, SavesTheAccountWithoutMakingItActive) {
  struct Case {
    const char* label;
    std::string stored;
    std::string active;  // before and after
    bool choose;         // the page is asked to offer the saved accounts
  };
  const Case cases[] = {
      {"first account", "", "", false},
      {"another account", storeJson("old", {{"old", account("Old", "tok-old")}}), "old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginEnv env;
    env.website.answer("exchange", 200, R"({"token":"tok-new"})");
    env.identities({{"tok-new", jsonReply(200, identityJson("u-new", "new@example.org"))}});
    auto client = env.client(c.stored);

    auto login = startLogin(*client);
    auto address = env.host.waitForOpenedURL(0, kPatience);
    ASSERT_TRUE(address.has_value());
    EXPECT_TRUE(address->starts_with(env.website.service().AuthOrigin() + "/register#challenge=")) << *address;
    EXPECT_EQ(address->ends_with("&choose=1"), c.choose) << *address;
    // Looks for the key itself as well, since a `choose` placed elsewhere in the fragment would go
    // unnoticed by the check on the ending.
    EXPECT_EQ(fragmentValues(*address).count("choose"), c.choose ? 1u : 0u);

    auto page = callBack(*address, kCode);
    ASSERT_TRUE(page.has_value()) << page.error().text();
    EXPECT_EQ(page->status, 200);
    // The result has two layers: the outer optional is empty if the sign-in did not end in time,
    // and the inner Result holds its own success or failure.
    auto id = login.get();
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(id->has_value()) << id->error().text();
    EXPECT_EQ(**id, "u-new");

    auto exchanges = env.requestsTo("exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    auto body = parseJson(exchanges[0].body);
    ASSERT_TRUE(body.has_value() && body->is_object());
    EXPECT_EQ(body->as_object().at("code"), kCode.c_str());
    EXPECT_EQ(env.bearers("session"), std::vector<std::string>{"Bearer tok-new"});

    // The new account is named after its e-mail. In the second row the old account must survive
    // the save with its own token, and the active id stays "old" instead of becoming "u-new".
    std::map<std::string, savedAccount> expected{{"u-new", account("new@example.org", "tok-new")}};
    if (c.choose) expected["old"] = account("Old", "tok-old");
    EXPECT_EQ(env.lastStored(), storeJson(c.active, expected));
    EXPECT_EQ(client->ActiveAccountID(), c.active);
    // The callback listener is gone once the sign-in ended.
    EXPECT_FALSE(callBack(*address, kCode).has_value());
  }
}

// Each row interrupts a sign-in that is waiting for the browser by a different call. The outcome
// must be the same every time: errLoginCancelled, a closed listener, no exchange request and no
// new account in the store.
TEST(BrowserSignIn, EndsAsCancelledWhenSomethingElseEndsIt) {
  struct Case {
    const char* label;
    std::function<void(Client&, LoginEnv&)> interrupt;
  };
  const Case cases[] = {
      {"CancelLogin", [](Client& client, LoginEnv&) { client.CancelLogin(); }},
      {"an e-mail step",
       [](Client& client, LoginEnv&) {
         auto step = client.EmailLogin(EmailRequest{"login", "a@example.org", "password12", "", ""});
         EXPECT_TRUE(step.has_value()) << step.error().text();
       }},
      {"sign-out",
       [](Client& client, LoginEnv&) {
         auto out = client.Logout();
         EXPECT_TRUE(out.has_value()) << out.error().text();
       }},
      {"Close", [](Client& client, LoginEnv&) { client.Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginEnv env;
    env.website.answer("exchange", 200, R"({"token":"tok-new"})");
    // A ticket lets the interrupting e-mail step succeed without signing anyone in, so that row
    // saves no account of its own.
    env.website.answer("email", 200, R"({"ticket":"t"})");
    env.identities({{"tok-new", jsonReply(200, identityJson("u-new", "new@example.org"))}});
    // The active account gives the sign-out row something to remove.
    auto client = env.client(storeJson("a", {{"a", account("A", "tok-a")}}));

    auto login = startLogin(*client);
    auto address = env.host.waitForOpenedURL(0, kPatience);
    ASSERT_TRUE(address.has_value());
    // Shows that the sign-in is still waiting, so that one which had already failed by itself
    // cannot pass for an interrupted one.
    EXPECT_FALSE(login.ended());

    c.interrupt(*client, env);
    auto result = login.get();
    ASSERT_TRUE(result.has_value()) << "the sign-in did not end";
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(is(result->error(), errLoginCancelled));
    EXPECT_EQ(result->error().text(), "Вход отменён");
    EXPECT_FALSE(callBack(*address, kCode).has_value()) << "the listener is still open";
    EXPECT_TRUE(env.requestsTo("exchange").empty());
    // Searches for the new id instead of expecting no writes, because the sign-out row does store
    // the removal of its account.
    EXPECT_EQ(env.lastStored().find("u-new"), std::string::npos);
  }
}

TEST(BrowserSignIn, ANewSignInReplacesTheOld) {
  LoginEnv env;
  env.website.answer("exchange", 200, R"({"token":"tok-new"})");
  env.identities({{"tok-new", jsonReply(200, identityJson("u-new", "new@example.org"))}});
  auto client = env.client();

  auto first = startLogin(*client);
  // Waiting for the first page before starting the second sign-in fixes their order. Started
  // together, the two threads could open their pages in either order, and addresses 0 and 1 could
  // belong to the wrong run.
  auto firstAddress = env.host.waitForOpenedURL(0, kPatience);
  ASSERT_TRUE(firstAddress.has_value());
  auto second = startLogin(*client);
  auto secondAddress = env.host.waitForOpenedURL(1, kPatience);
  ASSERT_TRUE(secondAddress.has_value());

  auto firstResult = first.get();
  ASSERT_TRUE(firstResult.has_value());
  ASSERT_FALSE(firstResult->has_value());
  EXPECT_TRUE(is(firstResult->error(), errLoginCancelled));
  // A late return from the abandoned page must find no listener.
  EXPECT_FALSE(callBack(*firstAddress, kCode).has_value());

  // Checked after the first sign-in has fully ended, because the cleanup of the old one must not
  // cancel or forget the newer one.
  EXPECT_FALSE(second.ended());
  auto page = callBack(*secondAddress, kCode);
  ASSERT_TRUE(page.has_value()) << page.error().text();
  auto id = second.get();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(id->has_value()) << id->error().text();
  EXPECT_EQ(**id, "u-new");
}

// Sends the same request in each row, so the website's answer alone decides the outcome. A ticket
// or a "sent" answer comes back as the step itself. A token leads on to the session lookup, and
// the step then carries the id of the saved account.
TEST(EmailSignIn, Steps) {
  struct Case {
    const char* label;
    FakeHttpReply answer;
    std::string step;   // the step's JSON, or "" when it fails
    std::string error;  // the failure's text
    bool saved;
  };
  const Case cases[] = {
      {"ticket", jsonReply(200, R"({"ticket":"t1"})"), R"({"ticket":"t1"})", "", false},
      {"authenticator code needed", jsonReply(200, R"({"ticket":"t2","totpRequired":true})"),
       R"({"ticket":"t2","totpRequired":true})", "", false},
      {"code sent", jsonReply(200, R"({"sent":true})"), R"({"sent":true})", "", false},
      {"website refuses", jsonReply(403, R"({"error":"credentials"})"), "", "Неверная почта или пароль", false},
      {"signed in", jsonReply(200, R"({"token":"tok-mail"})"), R"({"id":"u-mail"})", "", true},
      {"token no longer valid", jsonReply(200, R"({"token":"tok-stale"})"), "", "Требуется повторный вход в Mervik",
       false},
  };
  const EmailRequest request{"verify", "a@example.org", "password12", "tk", "123456"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginEnv env;
    env.website.answer("email", c.answer);
    // Only tok-mail is known here. The lookup of tok-stale therefore gets 401, and the step fails
    // although the e-mail endpoint itself answered 200.
    env.identities({{"tok-mail", jsonReply(200, identityJson("u-mail", "a@example.org"))}});
    auto client = env.client();

    auto step = client->EmailLogin(request);
    auto emails = env.requestsTo("email");
    ASSERT_EQ(emails.size(), 1u);
    EXPECT_EQ(emails[0].body, serializeJson(request.toJson()));
    if (c.step.empty()) {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(step.error().text(), c.error);
    } else {
      ASSERT_TRUE(step.has_value()) << step.error().text();
      EXPECT_EQ(serializeJson(step->toJson()), c.step);
    }
    if (c.saved) {
      // The active id stays empty: an e-mail sign-in saves the account without switching to it,
      // just as the browser sign-in does.
      EXPECT_EQ(env.lastStored(), storeJson("", {{"u-mail", account("a@example.org", "tok-mail")}}));
    } else {
      // Neither an intermediate step nor a failure may reach StoreToken at all.
      EXPECT_TRUE(env.host.storedTokens().empty());
    }
  }
}

// An e-mail sign-in can wait at two points, first for the e-mail endpoint and then for the token
// lookup. Each row leaves one of them unanswered, and CancelLogin must end the wait there with
// nothing stored.
TEST(EmailSignIn, CancelledStepEndsAsCancelled) {
  struct Case {
    const char* label;
    FakeHttpReply emailAnswer;
    FakeHttpReply lookupAnswer;
    std::string_view waitsOn;  // the endpoint the step is waiting for when cancelled
  };
  const Case cases[] = {
      {"waiting for the website's step", FakeHttpReply::neverAnswer(), jsonReply(200, "{}"), "email"},
      {"waiting for the token lookup", jsonReply(200, R"({"token":"tok-mail"})"), FakeHttpReply::neverAnswer(),
       "session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginEnv env;
    env.website.answer("email", c.emailAnswer);
    env.identities({{"tok-mail", c.lookupAnswer}});
    auto client = env.client();

    auto step = startEmailLogin(*client, EmailRequest{"login", "a@example.org", "password12", "", ""});
    auto waitsOnRequest = [&] { return !env.requestsTo(c.waitsOn).empty(); };
    // Polls for at most 500 times 10 ms, about five seconds. Cancelling before the request has
    // arrived would hit the step at some earlier point and not in the wait under test.
    for (int i = 0; i < 500 && !waitsOnRequest(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waitsOnRequest());
    EXPECT_FALSE(step.ended());

    client->CancelLogin();
    auto result = step.get();
    ASSERT_TRUE(result.has_value()) << "the step did not end";
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(is(result->error(), errLoginCancelled));
    EXPECT_EQ(result->error().text(), "Вход отменён");
    EXPECT_TRUE(env.host.storedTokens().empty());
  }
}

// Saving an account needs its claim. If another window holds u-mail, the sign-in fails even though
// the website accepted it, and the shared store stays as it was; if the account is free, it is
// added beside the existing one.
TEST(SignIn, AccountWindowsShareTheStoreAndItsClaims) {
  struct Case {
    const char* label;
    bool heldElsewhere;
  };
  const Case cases[] = {{"account free", false}, {"account shown by another window", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginEnv env;
    env.website.answer("email", 200, R"({"token":"tok-mail"})");
    env.identities({{"tok-mail", jsonReply(200, identityJson("u-mail", "a@example.org"))}});
    const std::string before = storeJson("a", {{"a", account("A", "tok-a")}});
    auto store = std::make_shared<MemoryWindowStore>(before);
    if (c.heldElsewhere) store->holdElsewhere("u-mail");
    auto window = PrepareAccountWindow(store, "", false, false);
    ASSERT_TRUE(window.has_value()) << window.error().text();
    // The stored text is left empty because the client takes its accounts from the window's store,
    // where "a" is already active.
    auto client = env.client("", *window);

    auto step = client->EmailLogin(EmailRequest{"login", "a@example.org", "password12", "", ""});
    if (c.heldElsewhere) {
      ASSERT_FALSE(step.has_value());
      EXPECT_TRUE(is(step.error(), errAccountInUse));
      EXPECT_EQ(step.error().text(), "Аккаунт уже открыт в другом окне");
      EXPECT_EQ(store->text(), before);
      // The count catches a change that was written and then undone, which comparing the text
      // alone would miss.
      EXPECT_EQ(store->writes(), 0);
    } else {
      ASSERT_TRUE(step.has_value()) << step.error().text();
      EXPECT_EQ(step->ID, "u-mail");
      EXPECT_EQ(store->text(),
                storeJson("a", {{"a", account("A", "tok-a")}, {"u-mail", account("a@example.org", "tok-mail")}}));
    }
    // Signing in claims the account only while saving it: the window keeps its active one.
    EXPECT_EQ(store->ours(), std::set<std::string>{"a"});
    EXPECT_EQ(client->ActiveAccountID(), "a");
    EXPECT_TRUE(env.host.storedTokens().empty()) << "a window stores through its window store";
  }
}

// Covers a sign-in to an account that is already saved. An unprotected one takes the fresh token,
// keeps its name unless that was empty, and is no longer expired. A protected one on a desktop
// keeps its old token, and the website is asked to renew it. On a mobile host the record takes the
// fresh token and loses its protected flag, with no renewal request.
TEST(SignIn, AgainToASavedAccount) {
  struct Case {
    const char* label;
    std::string device;
    savedAccount saved;
    // Matters only in rows with `renews`; the others must not call the pin endpoint at all.
    FakeHttpReply pinAnswer;
    std::optional<savedAccount> after;  // nullopt: the sign-in fails and nothing is stored
    std::string error;
    bool renews;  // the website is told of the fresh sign-in
  };
  const Case cases[] = {
      {"expired account", "desktop", account("Me", "tok-old", false, true), jsonReply(200, "{}"),
       account("Me", "tok-fresh"), "", false},
      {"PIN-protected account", "desktop", account("Me", "tok-old", true, true), jsonReply(200, R"({"protected":true})"),
       account("Me", "tok-old", true), "", true},
      {"PIN-protected, the website refuses", "desktop", account("Me", "tok-old", true), jsonReply(403, "{}"),
       std::nullopt, "Неверный PIN-код", true},
      {"PIN-protected on a mobile host", "mobile", account("Me", "tok-old", true), jsonReply(200, "{}"),
       account("Me", "tok-fresh"), "", false},
      {"saved without a name", "desktop", account("", "tok-old"), jsonReply(200, "{}"),
       account("me@example.org", "tok-fresh"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginEnv env;
    env.website.answer("email", 200, R"({"token":"tok-fresh"})");
    env.website.answer("pin", c.pinAnswer);
    env.identities({{"tok-fresh", jsonReply(200, identityJson("u1", "me@example.org"))}});
    // No account is active, so even a protected record does not make the client start locked.
    auto client = env.client(storeJson("", {{"u1", c.saved}}), nullptr, c.device);

    auto step = client->EmailLogin(EmailRequest{"login", "me@example.org", "password12", "", ""});
    if (c.after) {
      ASSERT_TRUE(step.has_value()) << step.error().text();
      EXPECT_EQ(step->ID, "u1");
      EXPECT_EQ(env.lastStored(), storeJson("", {{"u1", *c.after}}));
    } else {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(step.error().text(), c.error);
      // When the website refuses the renewal, the old record must stay as it was, so not even an
      // attempt to store is allowed.
      EXPECT_TRUE(env.host.storedTokens().empty());
    }
    auto pins = env.requestsTo("pin");
    ASSERT_EQ(pins.size(), c.renews ? 1u : 0u);
    if (c.renews) {
      // The two tokens have separate roles: the saved one authorizes the request and the fresh one
      // travels in its body.
      EXPECT_EQ(pins[0].headers.get("Authorization").value_or(""), "Bearer tok-old");
      EXPECT_EQ(pins[0].body, R"({"action":"renew","fresh":"tok-fresh"})");
    }
  }
}

// A bare token as the stored text starts the client with one account under kLegacyAccountID. A
// sign-in has to settle its real id as well. For example, if tok-legacy belongs to u-old, the
// record moves to "u-old" and stays active beside the new u-new. If it belongs to u-new, one
// record with the new token remains. A 401 drops it and leaves no account active.
TEST(SignIn, ReplacesTheOldSingleTokenAccount) {
  struct Case {
    const char* label;
    FakeHttpReply legacyLookup;
    std::string stored;  // "" when the sign-in fails
    std::string active;  // afterwards
    std::string error;
  };
  const std::string newIdentity = identityJson("u-new", "new@example.org");
  const Case cases[] = {
      {"its token still valid", jsonReply(200, identityJson("u-old", "old@example.org")),
       storeJson("u-old", {{"u-old", account("old@example.org", "tok-legacy")},
                           {"u-new", account("new@example.org", "tok-new")}}),
       "u-old", ""},
      {"it is the account signed in to", jsonReply(200, newIdentity),
       storeJson("u-new", {{"u-new", account("new@example.org", "tok-new")}}), "u-new", ""},
      {"its token no longer valid", jsonReply(401, "{}"),
       storeJson("", {{"u-new", account("new@example.org", "tok-new")}}), "", ""},
      {"website down", jsonReply(500, "{}"), "", kLegacyAccountID, "Сайт Mervik не смог подтвердить вход"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginEnv env;
    env.website.answer("email", 200, R"({"token":"tok-new"})");
    env.identities({{"tok-new", jsonReply(200, newIdentity)}, {"tok-legacy", c.legacyLookup}});
    auto client = env.client("tok-legacy");
    ASSERT_EQ(client->ActiveAccountID(), kLegacyAccountID);

    auto step = client->EmailLogin(EmailRequest{"login", "new@example.org", "password12", "", ""});
    if (c.error.empty()) {
      ASSERT_TRUE(step.has_value()) << step.error().text();
      EXPECT_EQ(step->ID, "u-new");
      EXPECT_EQ(env.lastStored(), c.stored);
    } else {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(step.error().text(), c.error);
      // A 500 does not tell whether the old token is still valid, so the sign-in fails without
      // saving the new account, and the legacy one stays active.
      EXPECT_TRUE(env.host.storedTokens().empty());
    }
    EXPECT_EQ(client->ActiveAccountID(), c.active);
    // The new token is looked up first and the old one second, once each, in the failing row too.
    EXPECT_EQ(env.bearers("session"), (std::vector<std::string>{"Bearer tok-new", "Bearer tok-legacy"}));
  }
}

// Shows the order of a sign-out: the removal is saved first, and only then is the website told. A
// failing website therefore reports an error with the account already gone, while a failing save
// keeps the account active and sends no logout request.
TEST(SignOut, RemovesTheActiveAccount) {
  const std::string two = storeJson("a", {{"a", account("A", "tok-a")}, {"b", account("B", "tok-b")}});
  struct Case {
    const char* label;
    std::string stored;
    FakeHttpReply logoutAnswer;
    std::optional<std::string> storeError;
    std::string error;      // "" for success
    // Where saving fails, this is the text of the refused attempt, since lastStored includes
    // failed calls.
    std::string afterward;  // the stored text afterwards ("" = the accounts were removed from the store)
    std::string active;     // afterwards
    std::vector<std::string> bearers;  // of the website's logout requests
  };
  const Case cases[] = {
      {"one of two accounts", two, jsonReply(200, "{}"), std::nullopt, "", storeJson("", {{"b", account("B", "tok-b")}}),
       "", {"Bearer tok-a"}},
      {"the last account", storeJson("a", {{"a", account("A", "tok-a")}}), jsonReply(200, "{}"), std::nullopt, "", "",
       "", {"Bearer tok-a"}},
      {"website fails", two, jsonReply(500, "{}"), std::nullopt, "Сайт Mervik не смог подтвердить вход",
       storeJson("", {{"b", account("B", "tok-b")}}), "", {"Bearer tok-a"}},
      {"saving fails", two, jsonReply(200, "{}"), "Не удалось сохранить вход", "Не удалось сохранить вход",
       storeJson("", {{"b", account("B", "tok-b")}}), "a", {}},
      {"locked by its PIN", storeJson("a", {{"a", account("A", "tok-a", true)}}), jsonReply(200, "{}"), std::nullopt,
       "Требуется PIN-код", "(nothing stored)", "a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoginEnv env;
    env.website.answer("logout", c.logoutAnswer);
    env.host.setStoreTokenError(c.storeError);
    auto client = env.client(c.stored);

    auto out = client->Logout();
    if (c.error.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error().text();
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().text(), c.error);
    }
    EXPECT_EQ(env.lastStored(), c.afterward);
    EXPECT_EQ(client->ActiveAccountID(), c.active);
    // The row locked by its PIN expects no logout request and no store call: the sign-out is
    // refused before either step.
    EXPECT_EQ(env.bearers("logout"), c.bearers);
  }
}

// Differs from the locked row of the previous test in that the client started unlocked and the PIN
// was added afterwards. Sign-out is then allowed and removes the account locally, but sends no
// logout request.
TEST(SignOut, ProtectedAccountEndsNoSessionWithItsStoredToken) {
  LoginEnv env;
  auto store = std::make_shared<MemoryWindowStore>(
      storeJson("a", {{"a", account("A", "tok-a")}, {"b", account("B", "tok-b")}}));
  auto window = PrepareAccountWindow(store, "", false, false);
  ASSERT_TRUE(window.has_value()) << window.error().text();
  auto client = env.client("", *window);
  EXPECT_EQ(store->ours(), std::set<std::string>{"a"});

  // Another window protects the account with a PIN; this window learns of it on its next read.
  store->setText(storeJson("a", {{"a", account("A", "tok-a", true)}, {"b", account("B", "tok-b")}}));
  // This call is that read, so it belongs before Logout; the count of two is the same as before
  // the change and says nothing about the PIN.
  ASSERT_EQ(client->Accounts().size(), 2u);

  auto out = client->Logout();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(store->text(), storeJson("", {{"b", account("B", "tok-b")}}));
  EXPECT_TRUE(env.requestsTo("logout").empty()) << "the stored token of a protected account is not its session";
  // Signing out also gives up the window's claim on "a", so another window can open that account.
  EXPECT_TRUE(store->ours().empty());
  EXPECT_EQ(client->ActiveAccountID(), "");
}

}  // namespace
}  // namespace mervik
