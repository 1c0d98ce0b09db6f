#include "shell/bound_methods.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace mervik {
namespace {

BoundMethods sampleTable() {
  BoundMethods table;
  table.add("Echo", [](const boost::json::array& args) -> Result<boost::json::value> {
    auto text = bound::text(args, 0);
    if (!text) return fail(text.error());
    return boost::json::value(*text);
  });
  table.add("Fails", [](const boost::json::array&) -> Result<boost::json::value> {
    return fail("Нет соединения с сервером");
  });
  table.add("Throws", [](const boost::json::array&) -> Result<boost::json::value> {
    throw std::runtime_error("boom");
  });
  return table;
}

TEST(BoundMethods, CallsByNameAndListsNamesSorted) {
  auto table = sampleTable();
  EXPECT_EQ(table.names(), (std::vector<std::string>{"Echo", "Fails", "Throws"}));
  EXPECT_TRUE(table.has("Echo"));
  EXPECT_FALSE(table.has("echo"));

  auto echoed = table.call("Echo", boost::json::array{"привет"});
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->as_string(), "привет");
}

TEST(BoundMethods, FailuresBecomeTexts) {
  auto table = sampleTable();
  auto failed = table.call("Fails", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Нет соединения с сервером");

  auto thrown = table.call("Throws", {});
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().text().find("boom"), std::string::npos);

  EXPECT_FALSE(table.call("Missing", {}).has_value());
  EXPECT_FALSE(table.call("Echo", {}).has_value());
  EXPECT_FALSE(table.call("Echo", boost::json::array{42}).has_value());
}

TEST(BoundArguments, Decoding) {
  boost::json::array args{"text", 7, true, "aGk=", 2.0, 2.5, nullptr, "not base64!"};
  EXPECT_EQ(bound::text(args, 0).value(), "text");
  EXPECT_EQ(bound::integer(args, 1).value(), 7);
  EXPECT_TRUE(bound::flag(args, 2).value());
  EXPECT_EQ(bound::bytes(args, 3).value(), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(bound::integer(args, 4).value(), 2);
  EXPECT_FALSE(bound::integer(args, 5).has_value());
  EXPECT_EQ(bound::text(args, 6).value(), "");
  EXPECT_FALSE(bound::bytes(args, 7).has_value());
  EXPECT_FALSE(bound::flag(args, 0).has_value());
  EXPECT_FALSE(bound::text(args, 8).has_value());
  EXPECT_TRUE(bound::expectCount(args, 8).has_value());
  EXPECT_FALSE(bound::expectCount(args, 7).has_value());
}

}  // namespace
}  // namespace mervik
