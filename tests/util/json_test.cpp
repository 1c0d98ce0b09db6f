/*
 * Checks the JSON helpers from text to value and back. Parsing comes first: strict grammar, number
 * range, and limits on depth and size, with refusals reported as errors that start with "invalid
 * JSON". The lookups and typed getters then read the parsed values, ignoring ASCII case in names
 * but never converting between a string and a number. Serialization closes the circle, in
 * insertion order or sorted by key, and some of its output is parsed again to show that it is
 * still valid JSON.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <limits>

namespace mervik {
namespace {

// For inputs that are meant to be valid. A refusal is recorded as a failure and a null value is
// returned so the caller can go on; ASSERT is not available in a function that returns a value.
boost::json::value parsed(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, AcceptsStandardJson) {
  auto v = parseJson(R"({"a":[1,-2,3.5,"x\u00e9",true,null],"b":{}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, boost::json::parse(R"({"a":[1,-2,3.5,"xé",true,null],"b":{}})"));
  EXPECT_TRUE(parseJson(" 7 ").has_value());
}

TEST(ParseJson, MalformedInputGivesAnError) {
  // Comments, trailing commas and invalid UTF-8 are things Boost.JSON accepts when its options
  // allow them, so these cases also pin the strict settings.
  const char* const cases[] = {
      "",          "{",           "[1,]",        R"({"a":1,})", "/*c*/1",   "[1] // c", "nul",
      "{'a':1}",   "\"\xff\"",    "\"a\nb\"",    "1 2",         "[1] x",    "{\"a\"}",  "01",
      "+1",        ".5",          "NaN",         "\"\\x41\"",   "[1,,2]",   "{\"a\":}", "\"unterminated",
  };
  for (const char* text : cases) {
    auto v = parseJson(text);
    EXPECT_FALSE(v.has_value()) << text;
    if (!v) {
      EXPECT_EQ(v.error().text().rfind("invalid JSON", 0), 0u) << v.error().text();
    }
  }
}

TEST(ParseJson, RefusesNumbersBeyondTheDoubleRange) {
  // Also under a key a later duplicate replaces: the parsed value would no longer show it.
  const std::string overwrittenLong = R"({"n":1)" + std::string(400, '0') + R"(,"n":1})";
  // 0e400 is expected to be refused although its value is zero, and 8e010000 has a leading zero in
  // its exponent.
  for (const std::string& text : {std::string("1e400"), std::string("[-1e400]"),
                                 std::string(R"({"a":{"b":[1,184468372035e14775807]}})"),
                                 std::string(R"({"t":8e010000,"t":"s0"})"), std::string(R"([{"a":0e400,"a":1}])"),
                                 overwrittenLong}) {
    auto v = parseJson(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().text(), "invalid JSON: number out of range");
  }
  // Texts that only look like large numbers are not numbers.
  EXPECT_TRUE(parseJson(R"({"a":"1e400","a":"9e9999"})").has_value());
  EXPECT_TRUE(parseJson(R"([1e308, 2E-5, ")" + std::string(400, '9') + R"("])").has_value());
  // Too small is not out of range: 1e-400 lies below the smallest double and becomes zero, which
  // then reads as the integer 0.
  auto tiny = parseJson("1e-400");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(jsonInt64(&*tiny), 0);
}

TEST(ParseJson, LimitsDepthAndSize) {
  // The default limit is inclusive: 64 levels pass and 65 do not. The extreme depth must come back
  // as an ordinary error too.
  EXPECT_TRUE(parseJson(nested(64)).has_value());
  EXPECT_FALSE(parseJson(nested(65)).has_value());
  EXPECT_FALSE(parseJson(nested(100000)).has_value());

  JsonLimits limits;
  limits.maxDepth = 2;
  // An array and an object make two levels; the number inside them adds none.
  EXPECT_TRUE(parseJson(R"([{"a":1}])", limits).has_value());
  auto deep = parseJson("[[[1]]]", limits);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text().rfind("invalid JSON", 0), 0u);

  // Starts again from the defaults so the depth of 2 does not carry over. The byte limit is
  // inclusive and counts white space: "[1,2]" is 5 bytes and passes, "[1, 2]" is 6.
  limits = JsonLimits{};
  limits.maxBytes = 5;
  EXPECT_TRUE(parseJson("[1,2]", limits).has_value());
  auto big = parseJson("[1, 2]", limits);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text().rfind("invalid JSON", 0), 0u);
}

TEST(FindMemberFold, PrefersTheExactNameThenTheFirstFoldedOne) {
  auto v = parsed(R"({"Name":1,"name":2,"NAME":3,"id":4,"É":5,"x_y":6})");
  const auto& obj = v.as_object();
  // -1 can stand for "not found" because the members hold only 1 to 6.
  auto valueOf = [&](std::string_view key) -> std::int64_t {
    const auto* found = findMemberFold(obj, key);
    return found ? found->as_int64() : -1;
  };
  EXPECT_EQ(valueOf("name"), 2);
  EXPECT_EQ(valueOf("NAME"), 3);
  // No member is spelled this way, so the first one in document order that matches without case
  // wins: "Name", not "name" or "NAME".
  EXPECT_EQ(valueOf("nAmE"), 1);
  EXPECT_EQ(valueOf("ID"), 4);
  EXPECT_EQ(valueOf("X_Y"), 6);
  EXPECT_EQ(valueOf("é"), -1);  // only ASCII letters fold
  EXPECT_EQ(valueOf("nam"), -1);
  EXPECT_EQ(valueOf("names"), -1);
  EXPECT_EQ(valueOf(""), -1);
  EXPECT_EQ(findMemberFold(boost::json::object(), "a"), nullptr);
}

// An empty optional means that getter must refuse the value; the two flags tell whether the object
// and array getters return a pointer.
struct GetterCase {
  const char* json;
  std::optional<std::string_view> string;
  std::optional<std::int64_t> int64;
  std::optional<bool> boolean;
  bool object;
  bool array;
};

TEST(JsonGetters, AcceptOnlyTheirOwnType) {
  // An integer may be written as a double if it is whole and fits: 2.0 gives 2 and -3e2 gives
  // -300, but 2.5 has a fraction and 9.3e18 is above INT64_MAX, about 9.22e18. The long negative
  // case rounds to exactly -2^63, the lowest int64.
  const GetterCase cases[] = {
      {R"("x")", "x", {}, {}, false, false},
      {R"("5")", "5", {}, {}, false, false},
      {R"("")", "", {}, {}, false, false},
      {"5", {}, 5, {}, false, false},
      {"-5", {}, -5, {}, false, false},
      {"9223372036854775807", {}, INT64_MAX, {}, false, false},
      {"-9223372036854775808", {}, INT64_MIN, {}, false, false},
      {"9223372036854775808", {}, {}, {}, false, false},   // uint64 beyond int64
      {"18446744073709551615", {}, {}, {}, false, false},
      {"2.0", {}, 2, {}, false, false},
      {"-3e2", {}, -300, {}, false, false},
      {"2.5", {}, {}, {}, false, false},
      {"1e300", {}, {}, {}, false, false},
      {"9.3e18", {}, {}, {}, false, false},
      {"-9.2233720368547758e18", {}, INT64_MIN, {}, false, false},
      {"true", {}, {}, true, false, false},
      {"false", {}, {}, false, false, false},
      {"null", {}, {}, {}, false, false},
      {"{}", {}, {}, {}, true, false},
      {"[]", {}, {}, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    boost::json::value v = parsed(c.json);
    EXPECT_EQ(jsonString(&v), c.string);
    EXPECT_EQ(jsonInt64(&v), c.int64);
    EXPECT_EQ(jsonBool(&v), c.boolean);
    EXPECT_EQ(jsonObject(&v) != nullptr, c.object);
    EXPECT_EQ(jsonArray(&v) != nullptr, c.array);
  }
  // A null pointer reads as an absent value, so the result of findMemberFold can be passed on
  // without a check.
  EXPECT_EQ(jsonString(nullptr), std::nullopt);
  EXPECT_EQ(jsonInt64(nullptr), std::nullopt);
  EXPECT_EQ(jsonBool(nullptr), std::nullopt);
  EXPECT_EQ(jsonObject(nullptr), nullptr);
  EXPECT_EQ(jsonArray(nullptr), nullptr);
}

TEST(JsonGetters, MemberFormsFoldTheNameAndCheckTheType) {
  auto v = parsed(R"({"Count":3,"label":"x","on":true,"more":{"a":1},"list":[1],"bad":"3"})");
  const auto& obj = v.as_object();
  EXPECT_EQ(memberInt64(obj, "count"), 3);
  EXPECT_EQ(memberString(obj, "LABEL"), "x");
  EXPECT_EQ(memberBool(obj, "On"), true);
  ASSERT_NE(memberObject(obj, "more"), nullptr);
  EXPECT_EQ(memberInt64(*memberObject(obj, "more"), "A"), 1);
  ASSERT_NE(memberArray(obj, "list"), nullptr);
  EXPECT_EQ(memberArray(obj, "list")->size(), 1u);
  // A member of the wrong type gives the same answer as a missing one, so callers cannot tell the
  // two apart here.
  EXPECT_EQ(memberInt64(obj, "bad"), std::nullopt);
  EXPECT_EQ(memberString(obj, "count"), std::nullopt);
  EXPECT_EQ(memberString(obj, "missing"), std::nullopt);
  EXPECT_EQ(memberObject(obj, "list"), nullptr);
  EXPECT_EQ(memberArray(obj, "more"), nullptr);
}

TEST(SerializeSorted, SortsKeysByBytesAtEveryDepth) {
  auto v = parsed(R"({"b":{"z":1,"a":[{"y":2,"x":1},3,"s"]},"a":null,"B":true,"é":0,"z":0,"aa":[],"":{}})");
  // Order goes by byte value: "B" (0x42) precedes "a" (0x61), "a" precedes the longer "aa", and
  // "é" comes last because its first byte is 0xC3. Array elements keep their places.
  EXPECT_EQ(serializeSorted(v),
            R"({"":{},"B":true,"a":null,"aa":[],"b":{"a":[{"x":1,"y":2},3,"s"],"z":1},"z":0,"é":0})");
  // Boost.JSON compares objects without regard to member order, so sorting must not change the
  // value.
  EXPECT_EQ(parsed(serializeSorted(v)), v);
}

TEST(SerializeSorted, EscapesNamesAndStrings) {
  boost::json::object obj;
  obj["q\"\n"] = "tab\there";
  obj["\x01"] = 1;
  // Sorting looks at the raw names, not their escaped forms: byte 0x01 comes before "q".
  EXPECT_EQ(serializeSorted(obj), R"({"\u0001":1,"q\"\n":"tab\there"})");
  EXPECT_EQ(serializeSorted(boost::json::value(7)), "7");
  EXPECT_EQ(serializeSorted(boost::json::array{"b", "a"}), R"(["b","a"])");
}

TEST(SerializeJson, WritesNonFiniteNumbersAsNull) {
  boost::json::array arr{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), 1.5};
  boost::json::object obj{{"x", arr}};
  // JSON has no notation for infinity or NaN. Writing null keeps the array's length and the
  // position of 1.5.
  EXPECT_EQ(serializeJson(obj), R"({"x":[null,null,null,1.5E0]})");
  EXPECT_EQ(serializeSorted(obj), R"({"x":[null,null,null,1.5E0]})");
  EXPECT_TRUE(parseJson(serializeJson(obj)).has_value());
}

TEST(SerializeJson, KeepsInsertionOrder) {
  boost::json::object obj;
  obj["z"] = 1;
  obj["a"] = boost::json::object{{"y", 1}, {"b", 2}};
  obj["m"] = boost::json::array{3, 1};
  EXPECT_EQ(serializeJson(obj), R"({"z":1,"a":{"y":1,"b":2},"m":[3,1]})");
  EXPECT_EQ(serializeSorted(obj), R"({"a":{"b":2,"y":1},"m":[3,1],"z":1})");
}

}  // namespace
}  // namespace mervik
