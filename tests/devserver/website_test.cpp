// The website desktop API, the browser sign-in page, the control API switch and the connection
// file, driven over HTTP as the client drives them.

#include <gtest/gtest.h>

#include "devserver/site/totp.hpp"
#include "devserver_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/crypto/sha256.hpp"
#include "util/random.hpp"

namespace mervik::test {
namespace {

using devserver::base32Decode;
using devserver::totpAt;

class WebsiteTest : public DevServerFixture {
 protected:
  // Sign-up, sign-in and the two-factor steps of a sign-in share this endpoint; the "action" field
  // in the body selects the step.
  HttpResult email(const json::object& body) { return http().post("/api/desktop/email", body); }
  // The token names the session the PIN belongs to. The tests pass the sign-in token here even
  // while the session is protected, since unlocking starts from that token.
  HttpResult pin(const std::string& token, const json::object& body) {
    return http().post("/api/desktop/pin", body, Http::bearer(token));
  }
  HttpResult totp(const std::string& token, const json::object& body) {
    return http().post("/api/desktop/totp", body, Http::bearer(token));
  }
  // 43 characters is the length of 32 bytes in unpadded Base64, the same shape as the challenge
  // built from a SHA-256 digest further down. Different letters give proofs that do not match one
  // another.
  static std::string proof(char c) { return std::string(43, c); }
};

TEST_F(WebsiteTest, SignsUpByEmailAndSignsInWithThePassword) {
  // The address is sent in mixed case while the later steps use lower case, so the test passes
  // only if the server treats both as the same address.
  auto sent = email({{"action", "send"}, {"email", "New@Example.org"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string ticket = str(sent.object(), "ticket");
  ASSERT_FALSE(ticket.empty());
  const std::string code = mailedCode("new@example.org");
  ASSERT_EQ(code.size(), 8u);

  const json::object verify{{"action", "verify"}, {"email", "new@example.org"}, {"ticket", ticket}};
  // The wrong code is chosen against the real one: if the mail happened to contain "00000000", the
  // ones are sent instead, so this attempt cannot succeed by chance.
  auto wrong = email({{"action", "verify"}, {"email", "new@example.org"}, {"ticket", ticket},
                      {"password", "long enough password"}, {"code", code == "00000000" ? "11111111" : "00000000"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(str(wrong.object(), "error"), "code");
  // The code is right and the password too short. Neither this refusal nor the one before may use
  // up the ticket, because the successful sign-up below needs the same ticket and code.
  auto shortPassword = email({{"action", "verify"}, {"email", "new@example.org"}, {"ticket", ticket},
                              {"password", "short"}, {"code", code}});
  EXPECT_EQ(shortPassword.status, 400);
  EXPECT_EQ(str(shortPassword.object(), "error"), "password");

  auto created = email({{"action", "verify"}, {"email", "new@example.org"}, {"ticket", ticket},
                        {"password", "long enough password"}, {"code", code}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string token = str(created.object(), "token");
  ASSERT_EQ(token.size(), 43u);

  auto identity = http().get("/api/desktop/session", Http::bearer(token));
  ASSERT_EQ(identity.status, 200);
  EXPECT_EQ(str(identity.object(), "email"), "new@example.org");
  EXPECT_EQ(str(identity.object(), "subject").size(), 24u);
  // The comparison uses the server's clock, not the system time, because tests can move the
  // server's clock forward.
  EXPECT_GT(identity.object().at("expires").as_int64(), server().clock().unixSeconds());

  auto login = email({{"action", "login"}, {"email", "new@example.org"}, {"password", "long enough password"}});
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(str(login.object(), "token").size(), 43u);

  // These rows depend on the sign-up above: the address is now registered (409) and its ticket is
  // spent (410). The 410 row carries no password, so the ticket has to be checked before it. A
  // wrong password and an unknown address must give the same answer, so that the reply does not
  // reveal which accounts exist.
  const std::vector<std::pair<json::object, std::pair<int, std::string>>> refusals = {
      {{{"action", "login"}, {"email", "new@example.org"}, {"password", "not the password"}}, {403, "credentials"}},
      {{{"action", "login"}, {"email", "nobody@example.org"}, {"password", "whatever it is"}}, {403, "credentials"}},
      {{{"action", "login"}, {"email", "not an address"}, {"password", "whatever it is"}}, {400, "email"}},
      {{{"action", "send"}, {"email", "new@example.org"}}, {409, "registered"}},
      {{{"action", "verify"}, {"email", "new@example.org"}, {"ticket", ticket}, {"code", code}}, {410, "ticket"}},
      {{{"action", "dance"}}, {400, "action"}},
  };
  for (const auto& [body, expected] : refusals) {
    auto r = email(body);
    EXPECT_EQ(r.status, expected.first) << serializeJson(body);
    EXPECT_EQ(str(r.object(), "error"), expected.second) << serializeJson(body);
  }
  // The text goes through send() because post() takes a JSON object and could not produce a
  // malformed body.
  EXPECT_EQ(http().send("POST", "/api/desktop/email", "{not json").status, 400);
}

TEST_F(WebsiteTest, CodesExpireAndResendingWaitsAMinute) {
  auto sent = email({{"action", "send"}, {"email", "late@example.org"}});
  ASSERT_EQ(sent.status, 200);
  auto again = email({{"action", "send"}, {"email", "late@example.org"}});
  ASSERT_EQ(again.status, 429);
  // With "0" as the fallback, a missing header fails the lower bound below; an empty string would
  // make std::stoi throw.
  const int wait = std::stoi(std::string(again.headers.get("Retry-After").value_or("0")));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);

  // Moving the server's own clock lets six minutes pass without sleeping.
  server().clock().advance(std::chrono::minutes(6));
  // Ticket, code and password are all right here, so the 410 can come from the elapsed time alone,
  // and it differs from the 403 for a wrong code.
  auto verify = email({{"action", "verify"}, {"email", "late@example.org"}, {"ticket", str(sent.object(), "ticket")},
                       {"password", "long enough password"}, {"code", mailedCode("late@example.org")}});
  EXPECT_EQ(verify.status, 410);
}

TEST_F(WebsiteTest, RepeatedWrongPasswordsAreThrottled) {
  account("victim@example.org");
  // Five wrong guesses, "guess 0" to "guess 4", still get the ordinary refusal; the throttle shows
  // from the sixth attempt on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(email({{"action", "login"}, {"email", "victim@example.org"}, {"password", "guess " + std::to_string(i)}}).status,
              403);
  }
  // This password is correct and is refused nevertheless, so the throttle has to be applied before
  // the password counts.
  auto throttled = email({{"action", "login"}, {"email", "victim@example.org"}, {"password", "correct horse battery"}});
  EXPECT_EQ(throttled.status, 429);
  EXPECT_TRUE(throttled.headers.has("Retry-After"));
  // After 31 seconds the same request succeeds, which shows that the block is temporary and that
  // the account itself was not changed.
  server().clock().advance(std::chrono::seconds(31));
  EXPECT_EQ(email({{"action", "login"}, {"email", "victim@example.org"}, {"password", "correct horse battery"}}).status, 200);
}

TEST_F(WebsiteTest, BrowserSignInHandsACodeThatOnlyTheVerifierExchanges) {
  auto page = http().get("/register");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/callback?state="), std::string::npos);
  EXPECT_EQ(page.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");

  const Account a = account("browser@example.org");
  const std::string verifier = randomToken();
  // The challenge is the SHA-256 of the verifier in unpadded URL-safe Base64, as in PKCE: 32 bytes
  // become 43 characters. The browser side hands over the challenge, and the client later proves
  // itself with the verifier.
  const std::string challenge = base64Encode(sha256(asBytes(verifier)), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  // Email, password and port are valid here, so the 400 is about the form of the challenge.
  auto bad = http().post("/register/login", {{"email", a.email}, {"password", "correct horse battery"}, {"challenge", "short"},
                                             {"port", 4242}});
  EXPECT_EQ(bad.status, 400);
  auto signedIn = http().post("/register/login", {{"email", a.email}, {"password", "correct horse battery"},
                                                  {"challenge", challenge}, {"port", 4242}});
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  const std::string code = str(signedIn.object(), "code");
  ASSERT_EQ(code.size(), 43u);
  const std::string cookie = std::string(signedIn.headers.get("Set-Cookie").value_or(""));
  ASSERT_NE(cookie.find("HttpOnly"), std::string::npos);

  // The code is bound to both the verifier and the port: each of these two attempts has exactly
  // one of them wrong. They must not use up the code, since the next exchange succeeds with it.
  EXPECT_EQ(http().post("/api/desktop/exchange", {{"code", code}, {"port", 4242}, {"verifier", randomToken()}}).status, 403);
  EXPECT_EQ(http().post("/api/desktop/exchange", {{"code", code}, {"port", 4243}, {"verifier", verifier}}).status, 403);
  auto exchanged = http().post("/api/desktop/exchange", {{"code", code}, {"port", 4242}, {"verifier", verifier}});
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const std::string token = str(exchanged.object(), "token");
  EXPECT_EQ(str(http().get("/api/desktop/session", Http::bearer(token)).object(), "subject"), a.id);
  // The same correct request a second time gets 410 and not 403: the code is recognised as spent.
  EXPECT_EQ(http().post("/api/desktop/exchange", {{"code", code}, {"port", 4242}, {"verifier", verifier}}).status, 410);

  // The same browser may pick the account again without its password.
  const HttpHeaders withCookie{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  auto saved = http().get("/register/accounts", withCookie).object();
  auto list = objects(saved, "accounts");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(str(list[0], "email"), a.email);
  // The earlier challenge can be used again because choosing an account issues a new code of its
  // own.
  auto chosen = http().post("/register/choose", {{"account", a.id}, {"challenge", challenge}, {"port", 4242}}, withCookie);
  ASSERT_EQ(chosen.status, 200);
  EXPECT_EQ(str(chosen.object(), "code").size(), 43u);
  // The same body without the cookie is refused, so it is the cookie that stands in for the
  // password.
  EXPECT_EQ(http().post("/register/choose", {{"account", a.id}, {"challenge", challenge}, {"port", 4242}}).status, 403);
}

TEST_F(WebsiteTest, BrowserCodesExpire) {
  const Account a = account("slow@example.org");
  const std::string verifier = randomToken();
  const std::string challenge = base64Encode(sha256(asBytes(verifier)), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  auto signedIn = http().post("/register/login", {{"email", a.email}, {"password", "correct horse battery"},
                                                  {"challenge", challenge}, {"port", 1000}});
  // Verifier and port match in the exchange below, so the 410 comes from the age of the code.
  server().clock().advance(std::chrono::minutes(6));
  EXPECT_EQ(http().post("/api/desktop/exchange",
                        {{"code", str(signedIn.object(), "code")}, {"port", 1000}, {"verifier", verifier}})
                .status,
            410);
}

TEST_F(WebsiteTest, PinProtectsTheSessionAndCountsWrongProofs) {
  const Account a = account("pin@example.org", "Пин");
  auto status = pin(a.token, {{"action", "status"}});
  ASSERT_EQ(status.status, 200);
  EXPECT_FALSE(status.object().at("protected").as_bool());

  auto enabled = pin(a.token, {{"action", "enable"}, {"new", proof('a')}});
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  // Enabling the PIN returns a separate access token. The sign-in token stays valid for the PIN
  // endpoint but loses its access to the chat and the session list.
  const std::string access = str(enabled.object(), "token");
  ASSERT_EQ(access.size(), 43u);
  EXPECT_TRUE(enabled.object().at("protected").as_bool());
  EXPECT_EQ(pin(a.token, {{"action", "enable"}, {"new", proof('b')}}).status, 409);
  // Although this proof is malformed, the answer is 409 and not 400: that a PIN is already set is
  // decided before the form of the new one.
  EXPECT_EQ(pin(a.token, {{"action", "enable"}, {"new", "too short"}}).status, 409);

  // The chat wants the access token of a protected session; the sign-in token alone is refused.
  int refused = 0;
  // A null client alone could mean any connection failure; `refused` receives the HTTP status,
  // which shows that the handshake was turned down with 401.
  EXPECT_EQ(ChatClient::connect(server().chatUrl(), a.token, {}, &refused), nullptr);
  EXPECT_EQ(refused, 401);
  EXPECT_NE(ChatClient::connect(server().chatUrl(), access), nullptr);
  EXPECT_EQ(http().get("/api/desktop/sessions", Http::bearer(a.token)).status, 401);
  EXPECT_EQ(http().get("/api/desktop/sessions", Http::bearer(access)).status, 200);

  // Five wrong proofs are each answered with 403. The fifth starts the wait, so the correct proof
  // that follows gets 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pin(a.token, {{"action", "unlock"}, {"proof", proof('z')}}).status, 403);
  auto throttled = pin(a.token, {{"action", "unlock"}, {"proof", proof('a')}});
  ASSERT_EQ(throttled.status, 429);
  const int wait = std::stoi(std::string(throttled.headers.get("Retry-After").value_or("0")));
  EXPECT_GE(wait, 59);  // 60 s after the fifth failure, less the moment since
  EXPECT_LE(wait, 60);
  // One second more than the longest wait allowed above, so the block is certainly over.
  server().clock().advance(std::chrono::seconds(61));
  auto unlocked = pin(a.token, {{"action", "unlock"}, {"proof", proof('a')}});
  ASSERT_EQ(unlocked.status, 200);
  // Unlocking issues a new access token instead of repeating the old one, so a client has to store
  // the token from its latest unlock.
  EXPECT_NE(str(unlocked.object(), "token"), access);
  EXPECT_EQ(http().get("/api/desktop/sessions", Http::bearer(access)).status, 401);  // replaced

  EXPECT_EQ(pin(a.token, {{"action", "change"}, {"proof", proof('a')}, {"new", proof('c')}}).status, 200);
  // After the change from 'a' to 'c', the old proof must no longer work, not even for switching
  // the PIN off. This single failure does not yet block the correct attempt below.
  EXPECT_EQ(pin(a.token, {{"action", "disable"}, {"proof", proof('a')}}).status, 403);
  auto disabled = pin(a.token, {{"action", "disable"}, {"proof", proof('c')}});
  ASSERT_EQ(disabled.status, 200);
  EXPECT_FALSE(disabled.object().at("protected").as_bool());
  // Without a PIN there is no separate access token to hand out, so the field comes back empty.
  EXPECT_EQ(str(disabled.object(), "token"), "");
  EXPECT_EQ(pin(a.token, {{"action", "unlock"}, {"proof", proof('c')}}).status, 409);
  EXPECT_EQ(pin(a.token, {{"action", "bogus"}}).status, 400);
  EXPECT_EQ(pin("unknown-token", {{"action", "status"}}).status, 401);
}

TEST_F(WebsiteTest, AnExpiredProtectedSessionWaitsForAFreshSignIn) {
  const Account a = account("renew@example.org");
  ASSERT_EQ(pin(a.token, {{"action", "enable"}, {"new", proof('p')}}).status, 200);
  // 31 days pass at once, which is past the lifetime of the session.
  server().clock().advance(std::chrono::hours(24 * 31));

  // An expired protected session still answers "status" with 200 and both flags set, unlike an
  // unknown token, which gets 401. A client can thus offer a renewal instead of treating the
  // session as gone.
  auto status = pin(a.token, {{"action", "status"}});
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(status.object().at("protected").as_bool());
  EXPECT_TRUE(status.object().at("expired").as_bool());
  // The proof is the right one, so the 401 shows that a PIN alone does not revive an expired
  // session.
  EXPECT_EQ(pin(a.token, {{"action", "unlock"}, {"proof", proof('p')}}).status, 401);
  EXPECT_EQ(http().get("/api/desktop/session", Http::bearer(a.token)).status, 401);

  const Account other = account("someone-else@example.org");
  // A valid token of another account is no substitute: the fresh sign-in has to belong to the
  // account that owns the expired session.
  EXPECT_EQ(pin(a.token, {{"action", "renew"}, {"fresh", other.token}}).status, 403);
  // The control API issues a token for an existing account directly, which stands for the fresh
  // sign-in without going through the password step.
  auto fresh = http().post("/control/tokens", {{"account", a.id}});
  const std::string freshToken = str(fresh.object(), "token");
  auto renewed = pin(a.token, {{"action", "renew"}, {"fresh", freshToken}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_FALSE(renewed.object().at("expired").as_bool());
  EXPECT_TRUE(renewed.object().at("protected").as_bool());
  // The old token works again with the old PIN, so renewing extends the existing session and keeps
  // its protection.
  EXPECT_EQ(pin(a.token, {{"action", "unlock"}, {"proof", proof('p')}}).status, 200);
  // The fresh session was folded into the kept one.
  EXPECT_EQ(http().get("/api/desktop/session", Http::bearer(freshToken)).status, 401);
}

TEST_F(WebsiteTest, ListsAndEndsSessions) {
  const Account a = account("sessions@example.org", "Сессии");
  // The second session is created through the control API with a device name, here addressed by
  // email where another test uses the account id.
  const std::string second = str(http().post("/control/tokens", {{"account", a.email}, {"device", "Ноутбук"}}).object(), "token");
  auto listed = http().get("/api/desktop/sessions", Http::bearer(a.token));
  ASSERT_EQ(listed.status, 200);
  auto sessions = objects(listed.object(), "sessions");
  ASSERT_EQ(sessions.size(), 2u);
  std::string currentId;
  std::string otherId;
  // The sessions are told apart by their "current" flag, so the test does not depend on the order
  // of the list.
  for (const auto& s : sessions) {
    const bool current = s.at("current").as_bool();
    EXPECT_EQ(s.at("canRevoke").as_bool(), !current);
    EXPECT_EQ(str(s, "ip"), "127.0.0.1");
    EXPECT_FALSE(str(s, "lastUTC").empty());
    (current ? currentId : otherId) = str(s, "id");
  }
  // With two sessions listed, both ids being filled means that exactly one was marked as current.
  ASSERT_FALSE(currentId.empty());
  ASSERT_FALSE(otherId.empty());

  // The other session's chat connection ends with it.
  auto otherChat = ChatClient::connect(server().chatUrl(), second);
  ASSERT_NE(otherChat, nullptr);
  otherChat->expect("state");

  // A session cannot end itself through this endpoint, in line with canRevoke being false for it;
  // that is what logout, further down, is for.
  EXPECT_EQ(http().post("/api/desktop/sessions", {{"id", currentId}}, Http::bearer(a.token)).status, 403);
  EXPECT_EQ(http().post("/api/desktop/sessions", {{"id", "NOSUCHSESSION"}}, Http::bearer(a.token)).status, 404);
  EXPECT_EQ(http().post("/api/desktop/sessions", {{"id", otherId}}, Http::bearer(a.token)).status, 200);
  // Ending the same session again gives 404, so a revoked session is treated like one that does
  // not exist.
  EXPECT_EQ(http().post("/api/desktop/sessions", {{"id", otherId}}, Http::bearer(a.token)).status, 404);
  EXPECT_EQ(http().get("/api/desktop/session", Http::bearer(second)).status, 401);
  EXPECT_TRUE(otherChat->waitEnded());

  EXPECT_EQ(http().post("/api/desktop/logout", {}, Http::bearer(a.token)).status, 200);
  EXPECT_EQ(http().get("/api/desktop/session", Http::bearer(a.token)).status, 401);
  // The first logout made the token invalid, so the second one fails on authentication.
  EXPECT_EQ(http().post("/api/desktop/logout", {}, Http::bearer(a.token)).status, 401);
}

TEST_F(WebsiteTest, TwoFactorSetupEnableSignInAndReset) {
  const Account a = account("tfa@example.org");
  EXPECT_FALSE(totp(a.token, {{"action", "status"}}).object().at("enabled").as_bool());
  // This is the account's own address in another case. It is refused like a malformed one: the
  // backup address has to differ from the sign-in address, regardless of case.
  EXPECT_EQ(totp(a.token, {{"action", "email"}, {"email", "TFA@example.org"}}).status, 422);
  EXPECT_EQ(totp(a.token, {{"action", "email"}, {"email", "nonsense"}}).status, 422);
  // The steps have a fixed order: email, setup, enable. Calling setup before a code was mailed, or
  // enable before setup, gives 428 whatever code is sent.
  EXPECT_EQ(totp(a.token, {{"action", "setup"}, {"code", "12345678"}}).status, 428);
  EXPECT_EQ(totp(a.token, {{"action", "enable"}, {"code", "123456"}}).status, 428);

  ASSERT_EQ(http().post("/control/mail-outage", {{"down", true}}).status, 200);
  EXPECT_EQ(totp(a.token, {{"action", "email"}, {"email", "backup@example.org"}}).status, 503);
  ASSERT_EQ(http().post("/control/mail-outage", {{"down", false}}).status, 200);
  // The same address works right after the outage. A failed send must therefore not start the
  // resend wait, or this would be refused as too early.
  ASSERT_EQ(totp(a.token, {{"action", "email"}, {"email", "backup@example.org"}}).status, 200);
  const std::string mailCode = mailedCode("backup@example.org");
  // As with the sign-up code, the wrong value is picked so that it cannot equal the mailed one,
  // and the failed try leaves the mailed code usable for the next call.
  EXPECT_EQ(totp(a.token, {{"action", "setup"}, {"code", mailCode == "00000000" ? "1" : "00000000"}}).status, 403);
  auto setup = totp(a.token, {{"action", "setup"}, {"code", mailCode}});
  ASSERT_EQ(setup.status, 200) << setup.body;
  const auto s = setup.object();
  const std::string secret = str(s, "secret");
  // The secret arrives as Base32 text, while totpAt computes from the raw bytes, so it is decoded
  // before use.
  auto key = base32Decode(secret);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 20u);
  auto qr = base64Decode(str(s, "qr"));
  ASSERT_TRUE(qr.has_value());
  // A PNG file starts with the byte 0x89 followed by the letters PNG. In the literal the hex
  // escape ends before the P, which is not a hex digit.
  EXPECT_EQ(std::string(qr->begin(), qr->begin() + 4), "\x89PNG");
  const auto& codes = s.at("recoveryCodes").as_array();
  ASSERT_EQ(codes.size(), 8u);
  const std::string recovery(codes[0].as_string());
  EXPECT_EQ(recovery.size(), 19u);

  // The time is taken once, so later calls of totpAt(*key, now) give the very code used for
  // enabling; the replay check below needs exactly that.
  const std::int64_t now = server().clock().unixSeconds();
  const std::string wrong = totpAt(*key, now) == "000000" ? "111111" : "000000";
  EXPECT_EQ(totp(a.token, {{"action", "enable"}, {"code", wrong}}).status, 403);
  auto enabled = totp(a.token, {{"action", "enable"}, {"code", totpAt(*key, now)}});
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_TRUE(enabled.object().at("enabled").as_bool());
  EXPECT_EQ(totp(a.token, {{"action", "email"}, {"email", "other@example.org"}}).status, 409);

  // Signing in now takes the second step; a code works once, a recovery code too.
  auto login = email({{"action", "login"}, {"email", a.email}, {"password", "correct horse battery"}});
  ASSERT_EQ(login.status, 200);
  EXPECT_TRUE(login.object().at("totpRequired").as_bool());
  const std::string ticket = str(login.object(), "ticket");
  // This code was already spent on enabling two-factor and is refused although its time may still
  // fit. The ticket survives the failure, as the recovery code is accepted with it next.
  EXPECT_EQ(email({{"action", "totp"}, {"ticket", ticket}, {"code", totpAt(*key, now)}}).status, 403);
  auto second = email({{"action", "totp"}, {"ticket", ticket}, {"code", recovery}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(str(second.object(), "token").size(), 43u);
  auto again = email({{"action", "login"}, {"email", a.email}, {"password", "correct horse battery"}});
  // A new sign-in brings a new ticket, so the 403 is due to the recovery code having been used
  // before.
  EXPECT_EQ(email({{"action", "totp"}, {"ticket", str(again.object(), "ticket")}, {"code", recovery}}).status, 403);

  // Lost authenticator: a code to the backup address resets two-factor and ends other sessions
  // (a minute after the last code to that address).
  server().clock().advance(std::chrono::seconds(61));
  // The ticket from the second sign-in still works after a wrong code and 61 seconds. The reset
  // then continues with the new ticket from this answer.
  auto reset = email({{"action", "sendReset"}, {"ticket", str(again.object(), "ticket")}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_TRUE(reset.object().at("sent").as_bool());
  auto done = email({{"action", "reset"}, {"ticket", str(reset.object(), "ticket")}, {"code", mailedCode("backup@example.org")}});
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string fresh = str(done.object(), "token");
  // The session from before the reset is gone, so the status check below needs the token that the
  // reset returned.
  EXPECT_EQ(http().get("/api/desktop/session", Http::bearer(a.token)).status, 401);
  EXPECT_FALSE(totp(fresh, {{"action", "status"}}).object().at("enabled").as_bool());
}

TEST_F(WebsiteTest, TwoFactorSetupExpiresAndDisableNeedsACode) {
  const Account a = account("expiry@example.org");
  ASSERT_EQ(totp(a.token, {{"action", "email"}, {"email", "b@example.org"}}).status, 200);
  auto setup = totp(a.token, {{"action", "setup"}, {"code", mailedCode("b@example.org")}});
  auto key = base32Decode(str(setup.object(), "secret"));
  ASSERT_TRUE(key.has_value());
  server().clock().advance(std::chrono::minutes(11));
  // The code is computed for the moved clock and is correct, so 410 means that the pending setup
  // itself has expired.
  EXPECT_EQ(totp(a.token, {{"action", "enable"}, {"code", totpAt(*key, server().clock().unixSeconds())}}).status, 410);

  server().clock().advance(std::chrono::minutes(2));  // past the resend wait
  ASSERT_EQ(totp(a.token, {{"action", "email"}, {"email", "b@example.org"}}).status, 200);
  setup = totp(a.token, {{"action", "setup"}, {"code", mailedCode("b@example.org")}});
  // The second setup comes with a secret of its own. The key is decoded again because codes from
  // the first one belong to the expired setup.
  key = base32Decode(str(setup.object(), "secret"));
  const std::int64_t now = server().clock().unixSeconds();
  ASSERT_EQ(totp(a.token, {{"action", "enable"}, {"code", totpAt(*key, now)}}).status, 200);
  // This has the form of a recovery code, four groups of four with hyphens, but was not taken from
  // the issued list.
  EXPECT_EQ(totp(a.token, {{"action", "disable"}, {"code", "ABCD-EFGH-JKLM-NPQR"}}).status, 403);
  // The code for `now` was spent on enabling. Thirty seconds later is the next TOTP step, which
  // gives an unused code, and the server accepts it because it tolerates a step of clock
  // difference.
  auto disabled = totp(a.token, {{"action", "disable"}, {"code", totpAt(*key, now + 30)}});
  ASSERT_EQ(disabled.status, 200);
  EXPECT_FALSE(disabled.object().at("enabled").as_bool());
}

TEST_F(WebsiteTest, RefusesCrossOriginPostsAndUnknownEndpoints) {
  EXPECT_EQ(http().post("/api/desktop/email", {{"action", "send"}, {"email", "x@example.org"}},
                        HttpHeaders{{"Origin", "https://evil.example"}})
                .status,
            403);
  // The same request from the server's own origin succeeds. It also shows that the refused one
  // sent no mail, because a second send to that address within a minute would get 429.
  EXPECT_EQ(http().post("/api/desktop/email", {{"action", "send"}, {"email", "x@example.org"}},
                        HttpHeaders{{"Origin", server().origin()}})
                .status,
            200);
  EXPECT_EQ(http().get("/api/desktop/nothing").status, 404);
  // A known path with the wrong method gives 405, an unknown path 404, and a session request
  // without a token 401.
  EXPECT_EQ(http().get("/api/desktop/email").status, 405);
  EXPECT_EQ(http().get("/api/desktop/session").status, 401);
}

// This test builds its own server instead of using the fixture, because the other tests rely on a
// fixture server whose control API is on.
TEST(DevServerStartup, WritesTheConnectionFileAndKeepsTheControlApiOff) {
  TempDir dir;
  devserver::DevServerOptions options;
  // Nothing here creates the "config" folder, so the server has to do it before it writes the
  // file.
  options.configDir = dir.path() / "config";
  options.connectionKey = "secret-key";
  devserver::DevServer server(options);
  ASSERT_TRUE(server.start().has_value());
  auto text = dir.read("config/mervik-client.json");
  ASSERT_TRUE(text.has_value());
  // The text is compared exactly, including field order and the final newline, with the port the
  // server really listens on.
  EXPECT_EQ(toText(*text), "{\"url\":\"ws://127.0.0.1:" + std::to_string(server.port()) + "/ws\",\"token\":\"secret-key\"}\n");
  // With an empty key the "token" field is left out altogether, not written as an empty string.
  EXPECT_EQ(devserver::connectionFileText("ws://127.0.0.1:1/ws", ""), "{\"url\":\"ws://127.0.0.1:1/ws\"}\n");

  Http http(server.origin());
  // With the control API off, its path looks like any unknown one. The page request after it shows
  // that the server is up and that the 404 concerns this path.
  EXPECT_EQ(http.post("/control/reset", {}).status, 404);
  EXPECT_EQ(http.get("/").status, 200);
}

}  // namespace
}  // namespace mervik::test
