/*
 * Checks the service's PIN call, which sends a set of named fields to one endpoint and reads back
 * a token and two flags. Which action is sent decides how strictly the answer is judged: some
 * actions fail unless a token comes back, the others accept an answer without one.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/account/service.hpp"
#include "core_account/fake_website.hpp"

namespace mervik {
namespace {

using test::background;
using test::FakeWebsite;

TEST(PIN, FieldsAreSentAsOneObject) {
  FakeWebsite website;
  website.answer("pin", 200, R"({"token":"fresh"})");
  auto result = website.service().PIN(background(), "tok", {{"proof", "1111"}, {"new", "2222"}, {"action", "change"}});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // The fields were given as proof, new, action and arrive sorted by key, so the order used by the
  // caller does not matter. The account token "tok" is not among them.
  EXPECT_EQ(website.onlyRequest().body, R"({"action":"change","new":"2222","proof":"1111"})");
}

TEST(PIN, AnswerKeysInAnyCase) {
  FakeWebsite website;
  website.answer("pin", 200, R"({"TOKEN":"fresh","Protected":true,"EXPIRED":true})");
  auto result = website.service().PIN(background(), "tok", {{"action", "status"}});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->Token, "fresh");
  EXPECT_TRUE(result->Protected);
  EXPECT_TRUE(result->Expired);
}

TEST(PIN, ActionsThatMustAnswerAToken) {
  struct Case {
    std::string action;
    bool needsToken;
  };
  // Enabling, changing and unlocking have to end with a fresh session token, so an answer without
  // one is an error even with status 200.
  const Case cases[] = {
      {"enable", true}, {"change", true},  {"unlock", true},
      {"status", false}, {"disable", false}, {"renew", false},
  };
  FakeWebsite website;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Scripted again for each action, because the second half of the loop leaves an answer with a
    // token behind.
    website.answer("pin", 200, R"({"protected":true})");
    auto without = website.service().PIN(background(), "tok", {{"action", c.action}, {"proof", "1234"}});
    if (c.needsToken) {
      ASSERT_FALSE(without.has_value());
      EXPECT_EQ(without.error().text(), "Не удалось получить сеанс после проверки PIN-кода");
    } else {
      ASSERT_TRUE(without.has_value()) << without.error().text();
      EXPECT_TRUE(without->Protected);
    }

    website.answer("pin", 200, R"({"token":"fresh","protected":true})");
    auto with = website.service().PIN(background(), "tok", {{"action", c.action}, {"proof", "1234"}});
    ASSERT_TRUE(with.has_value()) << with.error().text();
    EXPECT_EQ(with->Token, "fresh");
  }
}

}  // namespace
}  // namespace mervik
