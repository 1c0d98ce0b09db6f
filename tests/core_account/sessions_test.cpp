/*
 * Checks how the service lists an account's sessions and revokes one of them. Answers come from a
 * scripted website and are decoded into Session values; the tests cover key case, missing fields,
 * wrong shapes and a limit on the answer's length. Writing a Session for the page is tested
 * separately, without a server.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/account/service.hpp"
#include "core/account/website_request.hpp"
#include "core_account/fake_website.hpp"
#include "util/json.hpp"

namespace mervik {
namespace {

using test::background;
using test::FakeWebsite;

TEST(Sessions, ListIsDecoded) {
  FakeWebsite website;
  // The second entry uses other key cases and has no "current", which then reads as false. The
  // first needs the j delimiter because its device name ends in a bracket followed by a quote,
  // which would close a plain raw string.
  website.answer("sessions", 200,
                 R"({"Sessions":[)"
                 R"j({"id":"s1","canRevoke":false,"device":"desk (linux)","ip":"10.0.0.1","lastUTC":"2024-05-01T10:00:00Z","current":true},)j"
                 R"({"ID":"s2","CANREVOKE":true,"Device":"phone","IP":"10.0.0.2","lastutc":"2024-04-30T08:00:00Z"}]})");
  auto list = website.service().Sessions(background(), "tok");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const auto& first = (*list)[0];
  EXPECT_EQ(first.ID, "s1");
  EXPECT_FALSE(first.CanRevoke);
  EXPECT_EQ(first.Device, "desk (linux)");
  EXPECT_EQ(first.IP, "10.0.0.1");
  EXPECT_EQ(first.LastUTC, "2024-05-01T10:00:00Z");
  EXPECT_TRUE(first.Current);
  const auto& second = (*list)[1];
  EXPECT_EQ(second.ID, "s2");
  EXPECT_TRUE(second.CanRevoke);
  EXPECT_EQ(second.Device, "phone");
  EXPECT_EQ(second.IP, "10.0.0.2");
  EXPECT_EQ(second.LastUTC, "2024-04-30T08:00:00Z");
  EXPECT_FALSE(second.Current);
}

TEST(Sessions, ListShapes) {
  struct Case {
    std::string answer;
    int count;  // -1: an invalid answer
  };
  // A missing or null list is an empty one, and an empty object still counts as a session. One
  // entry of the wrong type makes the whole answer invalid; it is not skipped.
  const Case cases[] = {
      {"{}", 0},
      {R"({"sessions":null})", 0},
      {R"({"sessions":[]})", 0},
      {R"({"sessions":[{}]})", 1},
      {R"({"sessions":{"id":"s1"}})", -1},
      {R"({"sessions":["s1"]})", -1},
      {R"({"sessions":[{"current":"yes"}]})", -1},
  };
  FakeWebsite website;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    website.answer("sessions", 200, c.answer);
    auto list = website.service().Sessions(background(), "tok");
    if (c.count < 0) {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().text(), "Некорректный ответ сайта Mervik");
    } else {
      ASSERT_TRUE(list.has_value()) << list.error().text();
      EXPECT_EQ(list->size(), static_cast<std::size_t>(c.count));
    }
  }
}

// A list of sessions whose JSON is about `bytes` long.
std::string sessionsOfSize(std::size_t bytes) {
  const std::string entry = R"({"id":"session-entry-with-a-long-identifier","device":")" + std::string(200, 'd') + R"("})";
  std::string out = R"({"sessions":[)";
  // The 2 is for the closing brackets. The strict comparison leaves one more byte for the comma,
  // so the result is never longer than asked for, provided the size has room for the brackets at
  // all.
  while (out.size() + entry.size() + 2 < bytes) {
    // Before the first entry the text ends in an opening bracket, so no comma is added there.
    if (out.back() == '}') out += ',';
    out += entry;
  }
  return out + "]}";
}

TEST(Sessions, LongListsUpToTheLimitAreRead) {
  FakeWebsite website;
  const auto fits = sessionsOfSize(3 * 1024 * 1024);
  ASSERT_LT(fits.size(), website::kSessionsAnswerLimit);
  website.answer("sessions", 200, fits);
  auto list = website.service().Sessions(background(), "tok");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  // An entry is 257 bytes, 258 with its comma, so 3 MiB holds about 12,190 of them.
  EXPECT_GT(list->size(), 10000u);

  // This list is well-formed too, so its length is what makes it fail. The caller gets an error
  // and not a shortened list.
  const auto tooLong = sessionsOfSize(5 * 1024 * 1024);
  website.answer("sessions", 200, tooLong);
  auto failed = website.service().Sessions(background(), "tok");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Некорректный ответ сайта Mervik");
}

TEST(Sessions, PageFormHasEveryKey) {
  // Unlike an email request, a session is written with its empty and false fields, so the page
  // finds all six keys even for a default Session.
  Session session{"s1", true, "desk (linux)", "10.0.0.1", "2024-05-01T10:00:00Z", false};
  EXPECT_EQ(serializeJson(session.toJson()),
            R"j({"id":"s1","canRevoke":true,"device":"desk (linux)","ip":"10.0.0.1","lastUTC":"2024-05-01T10:00:00Z","current":false})j");
  EXPECT_EQ(serializeJson(Session{}.toJson()),
            R"({"id":"","canRevoke":false,"device":"","ip":"","lastUTC":"","current":false})");
}

TEST(RevokeSession, SendsTheID) {
  FakeWebsite website;
  website.answer("sessions", 200, "");
  // The quotes in the id check that it is escaped when put into JSON. The empty answer with status
  // 200 counts as success.
  ASSERT_TRUE(website.service().RevokeSession(background(), "tok", "s-\"42\"").has_value());
  auto seen = website.onlyRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"id":"s-\"42\""})");
}

}  // namespace
}  // namespace mervik
