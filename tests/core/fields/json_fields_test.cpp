/*
 * Reads members of parsed JSON objects through JsonFields and checks the values, the defaults and
 * the failure it keeps. A read hands back a plain value; a member of the wrong type raises nothing
 * but leaves a problem in the reader, to be asked for after the reads. The first problem stays, so
 * each failing case starts with a fresh JsonFields over the same object.
 */
#include "core/fields/json_fields.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace mervik {
namespace {

// Boost.JSON throws on malformed text and on a value that is not an object, so a typo in a test's
// JSON fails that test. Returning by value lets the object outlive the parsed temporary.
boost::json::object objectOf(std::string_view text) { return boost::json::parse(text).as_object(); }

TEST(JsonFieldsTest, ReadsMembersByNameWhateverTheirCaseAndNullsAsZero) {
  const auto object = objectOf(R"({"Name":"a","name":"b","FLAG":true,"count":7,"gone":null,"list":null})");
  JsonFields fields(object);
  EXPECT_EQ(fields.text("name"), "b");  // the exact match wins
  EXPECT_EQ(fields.text("NAME"), "a");  // else the first one whatever its case
  EXPECT_TRUE(fields.flag("flag"));
  EXPECT_EQ(fields.integer("Count"), 7);
  EXPECT_EQ(fields.text("gone"), "");
  // An absent member gives the same zero as a null one, and neither counts as a problem.
  EXPECT_EQ(fields.integer("absent"), 0);
  EXPECT_TRUE(fields.texts("list").empty());
  EXPECT_FALSE(fields.problem());
}

TEST(JsonFieldsTest, TheFirstMemberOfAnotherTypeIsTheProblem) {
  const auto object = objectOf(R"({"text":1,"flag":"yes","count":1.5,"list":"a"})");
  struct Case {
    const char* member;
    void (*read)(JsonFields&);
    const char* problem;
  };
  const Case cases[] = {
      {"text", [](JsonFields& f) { (void)f.text("text"); }, "the member \"text\" is not a string"},
      {"flag", [](JsonFields& f) { (void)f.flag("flag"); }, "the member \"flag\" is not a boolean"},
      {"count", [](JsonFields& f) { (void)f.integer("count"); }, "the member \"count\" is not a 64-bit integer"},
      {"list", [](JsonFields& f) { (void)f.texts("list"); }, "the member \"list\" is not a list"},
  };
  for (const auto& c : cases) {
    JsonFields fields(object);
    c.read(fields);
    ASSERT_TRUE(fields.problem()) << c.member;
    EXPECT_EQ(fields.problem()->text(), c.problem);
    (void)fields.text("text");  // a later failure does not replace the first
    EXPECT_EQ(fields.problem()->text(), c.problem);
  }
}

TEST(JsonFieldsTest, ANullItemOfATextListIsEmptyUnlessTheCallerRefusesIt) {
  const auto object = objectOf(R"({"items":["a",null,"c"],"mixed":["a",2]})");
  {
    JsonFields fields(object);
    EXPECT_EQ(fields.texts("items"), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_FALSE(fields.problem());
  }
  {
    JsonFields fields(object);
    // One null turns the whole list down: "a" and "c" are not returned either.
    EXPECT_TRUE(fields.texts("items", JsonFields::NullItems::Refused).empty());
    ASSERT_TRUE(fields.problem());
    EXPECT_EQ(fields.problem()->text(), "the member \"items\" is not a list of strings");
  }
  for (auto nulls : {JsonFields::NullItems::Empty, JsonFields::NullItems::Refused}) {
    JsonFields fields(object);
    // The null setting governs nulls alone; the number 2 is refused in both modes.
    EXPECT_TRUE(fields.texts("mixed", nulls).empty());
    EXPECT_TRUE(fields.problem());
  }
}

}  // namespace
}  // namespace mervik
