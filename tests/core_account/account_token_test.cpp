/*
 * Runs the account service against a scripted website on loopback and checks how it judges the
 * answers to session lookup, code exchange and logout. Each test scripts an endpoint, makes the
 * call, then looks at the result or at the recorded request. Two kinds of failure are kept apart:
 * a well-formed answer that lacks something essential asks for a new sign-in, while an expiry of
 * the wrong type is reported as an invalid answer from the site.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/account/service.hpp"
#include "core/account/shared_errors.hpp"
#include "core_account/fake_website.hpp"

namespace mervik {
namespace {

using test::background;
using test::FakeWebsite;

// Whole seconds since the Unix epoch, the unit that "expires" uses in the answers.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Lookup, EmptyTokenNeedsNoRequest) {
  FakeWebsite website;
  // The scripted answer would be accepted, so the refusal can come from nothing but the empty
  // token, and the request count confirms that the site was not asked.
  website.answer("session", 200, R"({"subject":"u","email":"e","expires":99999999999})");
  auto result = website.service().Lookup(background(), "");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is(result.error(), errReloginRequired));
  EXPECT_EQ(website.server().requestCount(), 0u);
}

TEST(Lookup, Answers) {
  // The hour of margin keeps these answers valid however slowly the test runs.
  const std::string later = std::to_string(unixNow() + 3600);
  const std::string earlier = std::to_string(unixNow() - 1);
  // Within a few seconds of now, so not later than the time the answer is checked.
  const std::string now = std::to_string(unixNow());
  struct Case {
    std::string answer;
    std::optional<Identity> expected;  // nullopt: errReloginRequired
  };
  // Key names match in any case. A missing session id is tolerated and becomes empty text, but an
  // empty subject, a missing email or a missing expiry is refused. The expiry has to lie strictly
  // after the current time: an answer that expires at the present second is already too old.
  const Case cases[] = {
      {R"({"SessionID":"s1","Subject":"user-1","Email":"a@example.org","Expires":)" + later + "}",
       Identity{"s1", "user-1", "a@example.org", std::stoll(later)}},
      {R"({"sessionid":"s1","SUBJECT":"user-1","email":"a@example.org","expires":)" + later + "}",
       Identity{"s1", "user-1", "a@example.org", std::stoll(later)}},
      {R"({"subject":"user-1","email":"a@example.org","expires":)" + later + "}",
       Identity{"", "user-1", "a@example.org", std::stoll(later)}},
      {R"({"subject":"","email":"a@example.org","expires":)" + later + "}", std::nullopt},
      {R"({"subject":"user-1","expires":)" + later + "}", std::nullopt},
      {R"({"subject":"user-1","email":"a@example.org"})", std::nullopt},
      {R"({"subject":"user-1","email":"a@example.org","expires":)" + earlier + "}", std::nullopt},
      {R"({"subject":"user-1","email":"a@example.org","expires":)" + now + "}", std::nullopt},
  };
  FakeWebsite website;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    website.answer("session", 200, c.answer);
    auto result = website.service().Lookup(background(), "tok");
    if (!c.expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(is(result.error(), errReloginRequired));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->SessionID, c.expected->SessionID);
    EXPECT_EQ(result->Subject, c.expected->Subject);
    EXPECT_EQ(result->Email, c.expected->Email);
    EXPECT_EQ(result->Expires, c.expected->Expires);
  }
}

// Both expiries lie far in the future, so their form is what fails: one is a quoted number, the
// other has a fraction. A missing expiry asks for a new sign-in instead, as the table above shows.
TEST(Lookup, ExpiryMustBeAnInteger) {
  FakeWebsite website;
  for (const char* answer : {R"({"subject":"u","email":"e","expires":"99999999999"})",
                             R"({"subject":"u","email":"e","expires":99999999999.5})"}) {
    SCOPED_TRACE(answer);
    website.answer("session", 200, answer);
    auto result = website.service().Lookup(background(), "tok");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Некорректный ответ сайта Mervik");
  }
}

TEST(Exchange, Answers) {
  struct Case {
    std::string answer;
    std::optional<std::string> token;  // nullopt: errReloginRequired
  };
  // Unknown keys are ignored, and an empty token is treated like a missing one.
  const Case cases[] = {
      {R"({"token":"acc-token"})", "acc-token"},
      {R"({"Token":"acc-token","other":1})", "acc-token"},
      {R"({"token":""})", std::nullopt},
      {"{}", std::nullopt},
  };
  FakeWebsite website;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    website.answer("exchange", 200, c.answer);
    auto result = website.service().Exchange(background(), "code", "verifier", 40000);
    if (!c.token) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(is(result.error(), errReloginRequired));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, *c.token);
  }
}

TEST(Logout, SucceedsOnOk) {
  FakeWebsite website;
  // Status 200 is enough for logout; the empty body is not valid JSON and does not make the call
  // fail.
  website.answer("logout", 200, "");
  EXPECT_TRUE(website.service().Logout(background(), "tok").has_value());
  // Also checks that exactly one request was made. The body is an empty object, so the token is
  // not sent in it.
  auto seen = website.onlyRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "{}");
}

}  // namespace
}  // namespace mervik
