/*
 * Checks how calls arriving as a method name and a JSON argument array are looked up, decoded, run
 * and encoded. The first tests go through a small table of hand-written handlers, the next ones
 * call the argument decoders directly on mixed arrays, and the last drives typed entries from JSON
 * text to JSON text. Failures are compared by their texts, because a caller of the table gets a
 * text whether the handler refused, threw or was never found.
 */
#include "shell/bound_methods.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace mervik {
namespace {

// One entry for each way a handler can end: with an answer, with a returned failure, with an
// exception.
BoundMethods sampleTable() {
  BoundMethods table;
  table.add("Echo", [](const boost::json::array& args) -> Result<boost::json::value> {
    // Passing the decoder's failure on is what makes both an empty array and the number 42 fail in
    // FailuresBecomeTexts.
    auto text = bound::text(args, 0);
    if (!text) return fail(text.error());
    return boost::json::value(*text);
  });
  table.add("Fails", [](const boost::json::array&) -> Result<boost::json::value> {
    return fail("Нет соединения с сервером");
  });
  // Without the written return type this lambda would return void, since its body has no return
  // statement.
  table.add("Throws", [](const boost::json::array&) -> Result<boost::json::value> {
    throw std::runtime_error("boom");
  });
  return table;
}

TEST(BoundMethods, CallsByNameAndListsNamesSorted) {
  auto table = sampleTable();
  EXPECT_EQ(table.names(), (std::vector<std::string>{"Echo", "Fails", "Throws"}));
  EXPECT_TRUE(table.has("Echo"));
  // Names match by exact case.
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
  // Only the exception's own words are looked for, so the text around them may change freely.
  EXPECT_NE(thrown.error().text().find("boom"), std::string::npos);

  EXPECT_FALSE(table.call("Missing", {}).has_value());
  EXPECT_FALSE(table.call("Echo", {}).has_value());
  EXPECT_FALSE(table.call("Echo", boost::json::array{42}).has_value());
}

TEST(BoundArguments, Decoding) {
  // The indices below count from 0: index 4 is the double 2.0, index 6 is null, and index 8 is one
  // past the end.
  boost::json::array args{"text", 7, true, "aGk=", 2.0, 2.5, nullptr, "not base64!"};
  EXPECT_EQ(bound::text(args, 0).value(), "text");
  EXPECT_EQ(bound::integer(args, 1).value(), 7);
  EXPECT_TRUE(bound::flag(args, 2).value());
  EXPECT_EQ(bound::bytes(args, 3).value(), (std::vector<std::uint8_t>{'h', 'i'}));
  // A double with a whole value counts as an integer, so 2.0 gives 2 while 2.5 below is refused.
  EXPECT_EQ(bound::integer(args, 4).value(), 2);
  EXPECT_FALSE(bound::integer(args, 5).has_value());
  // A null reads as empty text, but a missing argument (index 8 below) is a failure.
  EXPECT_EQ(bound::text(args, 6).value(), "");
  EXPECT_FALSE(bound::bytes(args, 7).has_value());
  EXPECT_FALSE(bound::flag(args, 0).has_value());
  EXPECT_FALSE(bound::text(args, 8).has_value());
  EXPECT_TRUE(bound::expectCount(args, 8).has_value());
  EXPECT_FALSE(bound::expectCount(args, 7).has_value());
}

// Doubles the page sends are integers only inside JavaScript's safe range; those far outside
// int64 (and the infinities a parser may produce) are refused rather than converted.
TEST(BoundArguments, IntegerOutsideTheSafeRange) {
  boost::json::array args{9.0072e22, -9.0072e22, 9007199254740992.0, -9007199254740991.0, 1e308,
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(bound::integer(args, 0).has_value());
  EXPECT_FALSE(bound::integer(args, 1).has_value());
  // This is 2^53. It fits int64, but 2^53 + 1 rounds to the same double, so the number meant can
  // no longer be told. The limit on the other side, -(2^53 - 1), is still accepted below.
  EXPECT_FALSE(bound::integer(args, 2).has_value());
  EXPECT_EQ(bound::integer(args, 3).value(), -9007199254740991);
  // Covers 1e308 and both infinities.
  for (std::size_t n = 4; n < args.size(); ++n) EXPECT_FALSE(bound::integer(args, n).has_value()) << n;
}


// A record that turns itself into JSON; the entries below return it both alone and in a vector.
struct Sample {
  int n = 0;
  boost::json::object toJson() const { return {{"n", n}}; }
};

// A typed entry decodes its arguments in order (the first bad one is the answer and the call
// does not happen) and encodes whatever the call returns.
TEST(TypedBinding, DecodesArgumentsInOrderAndEncodesTheAnswer) {
  BoundMethods table;
  int joins = 0;
  int nothings = 0;
  // The type list fixes both the count and the kinds: three arguments here, so ["a",7,true]
  // becomes "a:7+".
  table.add("Join", bound::typed<std::string, std::int64_t, bool>(
                        [&](const std::string& s, std::int64_t n, bool f) -> Result<std::string> {
                          ++joins;
                          return s + ":" + std::to_string(n) + (f ? "+" : "-");
                        }));
  // A callable that returns nothing answers with JSON null, as a successful Result<void> does.
  table.add("Nothing", bound::typed<>([&] { ++nothings; }));
  table.add("Done", bound::typed<std::string>([](const std::string& s) -> Result<void> {
    if (s == "bad") return fail("Не получилось");
    return {};
  }));
  table.add("Record", bound::typed<>([] { return Result<Sample>(Sample{3}); }));
  table.add("Records", bound::typed<>([] { return std::vector<Sample>{{1}, {2}}; }));
  table.add("Size", bound::typed<>([] { return Result<std::uint64_t>(5); }));
  table.add("Flag", bound::typed<>([] { return true; }));

  struct Case {
    const char* method;
    // Kept as JSON text so that numbers have the kinds the parser gives them: 7 an integer, -2.0 a
    // double.
    const char* args;
    const char* json;   // the answer's JSON text, or nullptr for a failure
    const char* error;  // the failure's text
  };
  // Messages count arguments from 1. In [1,"7",0] all three are wrong and only the first is named.
  const Case cases[] = {
      {"Join", R"(["a",7,true])", R"("a:7+")", ""},
      {"Join", R"(["b",-2.0,false])", R"("b:-2-")", ""},
      {"Join", R"(["a",7])", nullptr, "expected 3 arguments, got 2"},
      {"Join", R"(["a","7",true])", nullptr, "argument 2 must be an integer"},
      {"Join", R"([1,"7",0])", nullptr, "argument 1 must be text"},
      {"Join", R"(["a",7,1])", nullptr, "argument 3 must be true or false"},
      {"Nothing", "[]", "null", ""},
      {"Nothing", "[1]", nullptr, "expected 0 arguments, got 1"},
      {"Done", R"(["ok"])", "null", ""},
      {"Done", R"(["bad"])", nullptr, "Не получилось"},
      {"Record", "[]", R"({"n":3})", ""},
      {"Records", "[]", R"([{"n":1},{"n":2}])", ""},
      {"Size", "[]", "5", ""},
      {"Flag", "[]", "true", ""},
  };
  for (const auto& c : cases) {
    auto result = table.call(c.method, boost::json::parse(c.args).as_array());
    if (c.json) {
      ASSERT_TRUE(result.has_value()) << c.method << c.args << ": " << result.error().text();
      EXPECT_EQ(boost::json::serialize(*result), c.json) << c.method << c.args;
    } else {
      ASSERT_FALSE(result.has_value()) << c.method << c.args;
      EXPECT_EQ(result.error().text(), c.error) << c.method << c.args;
    }
  }
  // Six rows call Join and four are refused, so a count of 2 shows that refused calls never
  // reached the callable.
  EXPECT_EQ(joins, 2);
  EXPECT_EQ(nothings, 1);
}

}  // namespace
}  // namespace mervik
