/*
 * Covers sign-in by email from both ends: how a request is read from the page and written for the
 * website, and how the website's answer becomes a result or a message for the user. The two
 * conversions are tested without a server. Error texts are checked twice, by calling
 * emailLoginError directly and through the service with a scripted website, so the service has to
 * pass status and body on unchanged in effect. Successful answers go through the service alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/account/service.hpp"
#include "core/account/shared_errors.hpp"
#include "core/account/website_request.hpp"
#include "core_account/fake_website.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

using test::background;
using test::FakeWebsite;

TEST(EmailLogin, RequestBodyLeavesOutEmptyFields) {
  struct Case {
    EmailRequest request;
    std::string json;
  };
  // The initialisers give action, email, password, ticket and code in that order. The action is
  // written even when it is empty; the other four are left out when empty, and those that remain
  // keep this order.
  const Case cases[] = {
      {{"verify", "a@example.org", "secret-pass", "tkt", "123456"},
       R"({"action":"verify","email":"a@example.org","password":"secret-pass","ticket":"tkt","code":"123456"})"},
      {{"start", "a@example.org", "", "", ""}, R"({"action":"start","email":"a@example.org"})"},
      {{"totp", "", "", "tkt", "654321"}, R"({"action":"totp","ticket":"tkt","code":"654321"})"},
      {{"", "", "", "", ""}, R"({"action":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(serializeJson(c.request.toJson()), c.json);
  }
}

TEST(EmailLogin, RequestFromThePage) {
  // Keys match in any case. A null ticket and an absent code both become empty text, so the caller
  // cannot tell them apart.
  auto parsed = parseJson(R"({"Action":"login","EMAIL":"a@example.org","password":"p","ticket":null})");
  ASSERT_TRUE(parsed.has_value());
  auto request = EmailRequest::fromJson(*parsed);
  ASSERT_TRUE(request.has_value()) << request.error().text();
  EXPECT_EQ(request->Action, "login");
  EXPECT_EQ(request->Email, "a@example.org");
  EXPECT_EQ(request->Password, "p");
  EXPECT_EQ(request->Ticket, "");
  EXPECT_EQ(request->Code, "");

  // Both texts are valid JSON, so parsing succeeds and it is fromJson that refuses them: the first
  // is not an object, and the second has a number where text is required.
  for (const char* bad : {R"(["login"])", R"({"action":"login","code":123456})"}) {
    SCOPED_TRACE(bad);
    auto value = parseJson(bad);
    ASSERT_TRUE(value.has_value());
    EXPECT_FALSE(EmailRequest::fromJson(*value).has_value());
  }
}

TEST(EmailLogin, ErrorCodeComesBeforeStatus) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // A known code wins over the status: 429 with "mail" gives the mail text and not the waiting
  // time, and 403 with "credentials" differs from a plain 403. The key may be in any case but its
  // value may not. A body that is empty, is not JSON or has a code that is not text counts as
  // having no code, so the status decides, and statuses without a text of their own get the
  // general one.
  const Case cases[] = {
      {400, R"({"error":"mail"})", "Не удалось отправить письмо. Повторите через минуту"},
      {400, R"({"error":"email"})", "Проверьте адрес электронной почты"},
      {400, R"({"error":"noEmail"})", "Резервная почта не привязана. Используйте резервный код"},
      {400, R"({"error":"password"})", "Пароль должен содержать от 10 до 128 символов"},
      {409, R"({"error":"registered"})", "Почта уже подтверждена. Войдите со своим паролем"},
      {403, R"({"error":"credentials"})", "Неверная почта или пароль"},
      {429, R"({"ERROR":"mail"})", "Не удалось отправить письмо. Повторите через минуту"},
      // Codes are compared exactly.
      {500, R"({"error":"Mail"})", "Не удалось подтвердить вход. Попробуйте ещё раз"},
      {500, R"({"error":"noemail"})", "Не удалось подтвердить вход. Попробуйте ещё раз"},
      // Without a known code the status decides.
      {401, R"({"error":"unknown"})", "Время истекло. Запросите новый код или начните вход заново"},
      {410, "", "Время истекло. Запросите новый код или начните вход заново"},
      {403, "not json", "Неверный или уже использованный код"},
      {404, R"({"error":5})", "Для входа по почте требуется обновление сайта Mervik"},
      {429, "{}", "Повторите через 1 сек."},
      {400, R"({"error":"unknown"})", "Не удалось подтвердить вход. Попробуйте ещё раз"},
      {500, "", "Не удалось подтвердить вход. Попробуйте ещё раз"},
      {302, "", "Не удалось подтвердить вход. Попробуйте ещё раз"},
      // Only the first 4096 bytes are read: a code after them is not seen.
      {403, R"({"pad":")" + std::string(4096, 'x') + R"(","error":"mail"})", "Неверный или уже использованный код"},
      {403, R"({"error":"mail","pad":")" + std::string(4000, 'x') + R"("})", "Не удалось отправить письмо. Повторите через минуту"},
  };
  FakeWebsite website;
  // In the first padded body the cut at 4096 bytes falls inside the run of x, before the code, so
  // the status decides. The second is 23 + 4000 + 2 = 4025 bytes long and is read whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    EXPECT_EQ(website::emailLoginError(c.status, HttpHeaders{}, c.body).text(), c.text);

    website.answer("email", c.status, c.body);
    auto result = website.service().EmailLogin(background(), EmailRequest{"start", "a@example.org", "", "", ""});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.text);
    // Holds for 401 as well: a failed step of the email sign-in is not reported as the error that
    // asks for a new sign-in.
    EXPECT_FALSE(is(result.error(), errReloginRequired));
  }
}

TEST(EmailLogin, RetryAfterInTheWait) {
  // The header is taken as seconds, and 0 is raised to 1 so that the user is not told to wait no
  // time. A 429 without the header also gives 1, as in the table above.
  EXPECT_EQ(website::emailLoginError(429, HttpHeaders{{"Retry-After", "45"}}, "").text(), "Повторите через 45 сек.");
  EXPECT_EQ(website::emailLoginError(429, HttpHeaders{{"Retry-After", "0"}}, "").text(), "Повторите через 1 сек.");
}

TEST(EmailLogin, Answers) {
  struct Case {
    std::string answer;
    std::optional<EmailResponse> expected;  // nullopt: errReloginRequired
  };
  // The expected values list ticket, token, TOTP flag and sent flag. An answer has to lead
  // somewhere: a token, a sent letter, or a ticket together with the TOTP flag. The flag without a
  // ticket is refused, because the next step would have no ticket to send. A bare null is handled
  // like an empty object.
  const Case cases[] = {
      {R"({"ticket":"tkt","sent":true})", EmailResponse{"tkt", "", false, true}},
      {R"({"ticket":"tkt","totpRequired":true})", EmailResponse{"tkt", "", true, false}},
      {R"({"token":"acc-token"})", EmailResponse{"", "acc-token", false, false}},
      {R"({"TOKEN":"acc-token","TotpRequired":false})", EmailResponse{"", "acc-token", false, false}},
      {R"({"sent":true})", EmailResponse{"", "", false, true}},
      {R"({"sent":false,"token":"","ticket":""})", std::nullopt},
      {R"({"totpRequired":true})", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
  };
  FakeWebsite website;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    website.answer("email", 200, c.answer);
    // The request is the same for every case; the result depends on the scripted answer alone.
    auto result = website.service().EmailLogin(background(), EmailRequest{"verify", "", "", "t", "1"});
    if (!c.expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(is(result.error(), errReloginRequired));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->Ticket, c.expected->Ticket);
    EXPECT_EQ(result->Token, c.expected->Token);
    EXPECT_EQ(result->TOTPRequired, c.expected->TOTPRequired);
    EXPECT_EQ(result->Sent, c.expected->Sent);
  }
}

TEST(EmailLogin, WrongTypesInTheAnswer) {
  FakeWebsite website;
  // A value of the wrong type makes the whole answer invalid. It is not treated as absent, which
  // would have asked for a new sign-in instead.
  for (const char* answer : {R"({"sent":"yes"})", R"({"token":1})", R"({"ticket":["a"]})"}) {
    SCOPED_TRACE(answer);
    website.answer("email", 200, answer);
    auto result = website.service().EmailLogin(background(), EmailRequest{"start", "a@example.org", "", "", ""});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Некорректный ответ сайта Mervik");
  }
}

}  // namespace
}  // namespace mervik
