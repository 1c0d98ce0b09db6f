/*
 * Runs the two-factor operation of Service against a scripted website, checking the JSON it sends,
 * the TOTPResult it decodes and the JSON that result becomes for the page. The value argument
 * travels under a name that depends on the action.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/account/service.hpp"
#include "core_account/fake_website.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

using test::background;
using test::FakeWebsite;

TEST(TOTP, RequestBodies) {
  struct Case {
    std::string action;
    std::string value;
    std::string body;
  };
  // Only "email" sends the value as "email"; the others send it as "code", which "setup" includes
  // even when empty.
  const Case cases[] = {
      {"email", "backup@example.org", R"({"action":"email","email":"backup@example.org"})"},
      {"setup", "", R"({"action":"setup","code":""})"},
      {"enable", "123456", R"({"action":"enable","code":"123456"})"},
      {"disable", "654321", R"({"action":"disable","code":"654321"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // A new website for each case, because onlyRequest expects exactly one request.
    FakeWebsite website;
    website.answer("totp", 200, R"({"enabled":false})");
    auto result = website.service().TOTP(background(), "tok", c.action, c.value);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(website.onlyRequest().body, c.body);
  }
}

TEST(TOTP, AnswerIsDecoded) {
  FakeWebsite website;
  // The member names differ in case from the ones toJson writes and are still found.
  website.answer("totp", 200, R"({"Enabled":true,"secret":"JBSWY3DP","QR":"iVBORw0KGgo=","recoverycodes":["a-1","b-2"]})");
  auto result = website.service().TOTP(background(), "tok", "enable", "123456");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(result->Enabled);
  EXPECT_EQ(result->Secret, "JBSWY3DP");
  EXPECT_EQ(result->QR, "iVBORw0KGgo=");
  EXPECT_EQ(result->RecoveryCodes, (std::vector<std::string>{"a-1", "b-2"}));
}

TEST(TOTP, WrongTypesInTheAnswer) {
  FakeWebsite website;
  // One bad item, a number or a null, fails the whole answer.
  for (const char* answer : {R"({"enabled":1})", R"({"recoveryCodes":"a-1"})", R"({"recoveryCodes":["a",2]})",
                             R"({"recoveryCodes":["a",null]})"}) {
    SCOPED_TRACE(answer);
    website.answer("totp", 200, answer);
    auto result = website.service().TOTP(background(), "tok", "enable", "123456");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Некорректный ответ сайта Mervik");
  }
}

TEST(TOTP, PageFormLeavesOutEmptyFields) {
  // "enabled" is written even when false; empty texts and an empty code list are left out.
  EXPECT_EQ(serializeJson(TOTPResult{}.toJson()), R"({"enabled":false})");
  EXPECT_EQ(serializeJson(TOTPResult{true, "", "", {}}.toJson()), R"({"enabled":true})");
  EXPECT_EQ(serializeJson(TOTPResult{false, "JBSWY3DP", "iVBORw0KGgo=", {"a-1", "b-2"}}.toJson()),
            R"({"enabled":false,"secret":"JBSWY3DP","qr":"iVBORw0KGgo=","recoveryCodes":["a-1","b-2"]})");
}

}  // namespace
}  // namespace mervik
