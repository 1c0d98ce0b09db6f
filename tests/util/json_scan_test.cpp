/*
 * Holds the JSON scanner to parseJson, which serves as the reference for what counts as a valid
 * document. Fixed tables and randomly damaged texts go through both, and each test requires the
 * same verdict; for the fixed documents it also compares the kind and the exact span of text.
 * Object scans run through a helper that turns the callback's members into a list, so their order,
 * raw text and sizes can be checked. The remaining tests cover the two string helpers: rewriting
 * lone surrogate escapes so that a refused document scans, and decoding a scanned string's text.
 */
#include "util/json_scan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "util/json.hpp"

namespace mervik {
namespace {

// One callback from scanJsonObject, kept as owned strings so that a comparison made after the scan
// does not depend on how long the callback's views live.
struct Member {
  std::string name;
  JsonKind kind;
  std::string text;
  std::size_t size;
};

// Gathers the members in the order they are reported. When the scan fails, the error is returned
// and members collected up to then are dropped, so a caller sees a complete list or none.
Result<std::vector<Member>> membersOf(std::string_view text, const JsonLimits& limits = {}) {
  std::vector<Member> members;
  auto scanned = scanJsonObject(
      text,
      [&](std::string_view name, const JsonSpan& value) {
        members.push_back({std::string(name), value.kind, std::string(value.text), value.size});
      },
      limits);
  if (!scanned) return fail(scanned.error());
  return members;
}

// nested(3) is "[[[]]]": the depth is the number of open arrays at the innermost point, and the
// text is twice that many bytes long.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Documents on both sides of every rule parseJson applies; the scanner must agree on each.
const std::vector<std::string>& acceptanceCases() {
  // No verdict is written beside a case, because parseJson supplies it at run time. Many cases
  // come in pairs around a boundary: 308 nines stay below the largest double, about 1.8e308, while
  // 309 nines exceed it. Wrapping nested(63) in an object makes 64 levels and wrapping nested(64)
  // makes 65. The case with a raw NUL passes its length, 12, because building a string from the
  // bare literal would stop at that byte.
  static const std::vector<std::string> cases = {
      // structure
      "{}", " {\"a\":1} ", "{\"a\":1,\"b\":[1,2,{}],\"c\":{\"d\":null}}", "[]", "[1,2]", "\t\r\n[ ] \n", "\"text\"",
      "0", "true", "false", "null", "", " ", "{", "}", "[1,]", "{\"a\":1,}", "[,1]", "{,}", "{\"a\"}", "{\"a\":}",
      "{\"a\" 1}", "{a:1}", "{'a':1}", "[1 2]", "{} {}", "{}x", "[1]]", "[[1]", "\f{}", "\xef\xbb\xbf{}",
      "{\"a\":1}//c", "/*c*/{}", "[1]\n", "{\"a\":[]}  \t",
      // literals
      "nul", "nulll", "[tru]", "[True]", "[NaN]", "[Infinity]", "[-Infinity]", "[undefined]",
      // numbers
      "[-0]", "[01]", "[-01]", "[1.]", "[.5]", "[1.5e]", "[1e+]", "[1E+2]", "[1e-2]", "[+1]", "[-]", "[0x10]",
      "[1.0e308]", "[1e309]", "[-1e309]", "[1.7976931348623157e308]", "[1.7976931348623158e308]", "[0e400]",
      "[0.0e309]", "[1e-400]", "[1e2147483647]", "[1e2147483648]", "[1e-2147483648]",
      "[123456789012345678901234567890]", "[18446744073709551616]", "[-9223372036854775809]",
      "[" + std::string(308, '9') + "]", "[" + std::string(309, '9') + "]", "[" + std::string(400, '1') + "]",
      "[0." + std::string(400, '0') + "1]", "[1" + std::string(80, '0') + ".5]", "1e400", "-0.0",
      // strings and escapes
      "[\"\"]", "[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"]", "[\"\\x\"]", "[\"\\'\"]", "[\"\\u00e9\\u20AC\"]",
      "[\"\\u12\"]", "[\"\\u12g4\"]", "[\"\\ud83d\\ude00\"]", "[\"\\ud83d\"]", "[\"\\ud83dx\"]", "[\"\\ude00\"]",
      "[\"\\ud83d\\u0041\"]", "[\"\\ud83d\\ud83d\"]", "[\"unterminated]", "[\"tab\there\"]",
      std::string("[\"nul\0byte\"]", 12), "[\"\x7f\"]", "[\"\\u0000\"]", "[\"a\\", "[\"a\\u00",
      // UTF-8
      "[\"привет 😀 é\"]", "[\"\xc0\x80\"]", "[\"\xc1\xbf\"]", "[\"\xc2\x80\"]", "[\"\xe0\x80\x80\"]",
      "[\"\xe0\xa0\x80\"]", "[\"\xed\x9f\xbf\"]", "[\"\xed\xa0\x80\"]", "[\"\xef\xbf\xbf\"]", "[\"\xf0\x8f\xbf\xbf\"]",
      "[\"\xf0\x90\x80\x80\"]", "[\"\xf4\x8f\xbf\xbf\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\xf5\x80\x80\x80\"]",
      "[\"\x80\"]", "[\"\xbf\"]", "[\"\xc3\"]", "[\"\xc3(\"]", "[\"\xe2\x82\"]", "[\"\xff\"]", "\xc3\xa9",
      "{\"\xe2\x82\"}", "{\"ключ\":\"значение\"}",
      // depth (parseJson allows 64 levels)
      nested(63), nested(64), nested(65), "{\"a\":" + nested(63) + "}", "{\"a\":" + nested(64) + "}",
      // a long ASCII run that crosses several 8-byte words, with specials at every offset
      "[\"" + std::string(37, 'x') + "\\n" + std::string(13, 'y') + "\"]",
      "[\"" + std::string(37, 'x') + "\x01" + "\"]",
  };
  return cases;
}

TEST(JsonScan, AcceptsExactlyWhatParseJsonAccepts) {
  for (const std::string& text : acceptanceCases()) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto parsed = parseJson(text);
    auto scanned = scanJson(text);
    // Has to be an ASSERT: the checks below dereference both results, which is only valid once the
    // two verdicts are known to agree. Whichever side refused adds its reason to the message.
    ASSERT_EQ(scanned.has_value(), parsed.has_value()) << (scanned ? "" : scanned.error().text())
                                                       << (parsed ? "" : parsed.error().text());
    if (!scanned) {
      // rfind with start position 0 can match only at the very beginning, so this is a prefix
      // test; the rest of the message is left free to differ.
      EXPECT_EQ(scanned.error().text().rfind("invalid JSON", 0), 0u) << scanned.error().text();
      continue;
    }
    // Each kind is compared as a yes or no on both sides, so a wrong kind fails in either
    // direction. is_number covers all three of Boost.JSON's number forms: int64, uint64 and
    // double.
    EXPECT_EQ(scanned->kind == JsonKind::Object, parsed->is_object());
    EXPECT_EQ(scanned->kind == JsonKind::Array, parsed->is_array());
    EXPECT_EQ(scanned->kind == JsonKind::String, parsed->is_string());
    EXPECT_EQ(scanned->kind == JsonKind::Number, parsed->is_number());
    // The whole document less the white space around it.
    auto first = text.find_first_not_of(" \t\r\n");
    // Neither search can come back empty, since an accepted document has at least one character
    // that is not white space. For " {\"a\":1} " first is 1 and last is 7, which selects the 7
    // bytes between the outer spaces.
    auto last = text.find_last_not_of(" \t\r\n");
    EXPECT_EQ(scanned->text, std::string_view(text).substr(first, last - first + 1));
  }
}

TEST(JsonScan, LimitsMatchParseJson) {
  struct Case {
    std::string text;
    JsonLimits limits;
  };
  // The limits are given as depth, then bytes. "[1,2]" is 5 bytes long, so limits of 5 and 4 sit
  // on either side of it, and the 200-level case raises the depth limit above the default of 64.
  const std::vector<Case> cases = {
      {nested(3), {3, SIZE_MAX}}, {nested(4), {3, SIZE_MAX}},   {"{\"a\":[]}", {2, SIZE_MAX}},
      {"{\"a\":[]}", {1, SIZE_MAX}}, {"[]", {0, SIZE_MAX}},     {"1", {0, SIZE_MAX}},
      {"[1,2]", {64, 5}},         {"[1,2]", {64, 4}},           {nested(200), {200, SIZE_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " depth " + std::to_string(c.limits.maxDepth) + " bytes " + std::to_string(c.limits.maxBytes));
    EXPECT_EQ(scanJson(c.text, c.limits).has_value(), parseJson(c.text, c.limits).has_value());
    // The wrapper adds one level and six bytes, so the same limits are tried at another point:
    // nested(3) fits a depth of 3 alone but has 4 levels here, and "[1,2]" grows from 5 bytes to
    // 11.
    EXPECT_EQ(membersOf("{\"k\":" + c.text + "}", c.limits).has_value(),
              parseJson("{\"k\":" + c.text + "}", c.limits).has_value());
  }
}

// Random damage to valid documents reaches the corners a table misses: every byte value at
// every position, cut-offs and doubled bytes.
TEST(JsonScan, AgreesWithParseJsonOnDamagedDocuments) {
  const std::vector<std::string> seeds = {
      R"({"type":"message","room":"r1","message":{"id":"m\u00e91","friendId":"f","sentAt":1734000000000,"text":"привет \"x\"\n😀"}})",
      R"({"type":"state","incoming":[{"a":1.5e3},-0.25,true,false,null],"avatars":{"f1":"k","f2":null}})",
      R"([[[{"a":[1,2,3]}]],"\ud83d\ude00",1e308,0])",
  };
  // A fixed seed with plain remainders makes each run damage the seeds identically, so a failure
  // can be reproduced. The standard fixes the output of mt19937, but not that of its distribution
  // classes.
  std::mt19937 rng(7);
  // Tallies of both verdicts over the 9000 texts. Agreement would prove little if nearly all of
  // them fell on one side.
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      // The test for an empty text protects the remainder below, which would otherwise divide by
      // zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        std::size_t at = rng() % text.size();
        switch (rng() % 4) {
          case 0:
            text[at] = static_cast<char>(rng() % 256);
            break;
          case 1:
            // The literal has 32 characters, so index 32 picks its terminating NUL and that byte
            // is drawn as well. The set favours characters with a meaning in JSON and bytes that
            // start or continue UTF-8 sequences, which hit grammar rules far more often than case
            // 0 does.
            text[at] = "{}[],:\"\\0123456789.eE+-tfnu \x80\xc3\xed\xf4"[rng() % 33];
            break;
          case 2:
            // erase stops at the end of the text, so a position near the end cuts the document off
            // there.
            text.erase(at, 1 + rng() % 4);
            break;
          default:
            text.insert(at, 1, text[at]);
            break;
        }
      }
      auto parsed = parseJson(text);
      auto scanned = scanJson(text);
      ASSERT_EQ(scanned.has_value(), parsed.has_value()) << testing::PrintToString(text);
      auto members = membersOf(text);
      // An object scan must succeed for objects alone: a valid array or scalar still counts as a
      // failure here.
      ASSERT_EQ(members.has_value(), parsed.has_value() && parsed->is_object()) << testing::PrintToString(text);
      (parsed ? accepted : refused) += 1;
    }
  }
  // Both outcomes were exercised plenty.
  EXPECT_GT(accepted, 500u);
  EXPECT_GT(refused, 500u);
}

TEST(JsonScan, ObjectMembersInOrderWithExactTextAndSizes) {
  const std::string text =
      R"( { "type" : "state", "n":-1.5e2 ,"list":[1,[2,3],{"x":[]}], "obj":{"a":1,"a":2}, "t":true,"f":false, "z":null,)"
      R"( "esc\u0061ped\n":"v", "type":"again" } )";
  auto members = membersOf(text);
  ASSERT_TRUE(members) << members.error().text();
  std::vector<Member> expected = {
      {"type", JsonKind::String, "\"state\"", 0},
      {"n", JsonKind::Number, "-1.5e2", 0},
      {"list", JsonKind::Array, R"([1,[2,3],{"x":[]}])", 3},
      {"obj", JsonKind::Object, R"({"a":1,"a":2})", 2},
      {"t", JsonKind::Bool, "true", 0},
      {"f", JsonKind::Bool, "false", 0},
      {"z", JsonKind::Null, "null", 0},
      {"escaped\n", JsonKind::String, "\"v\"", 0},
      {"type", JsonKind::String, "\"again\"", 0},
  };
  ASSERT_EQ(members->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*members)[i].name, expected[i].name);
    EXPECT_EQ((*members)[i].kind, expected[i].kind);
    EXPECT_EQ((*members)[i].text, expected[i].text);
    EXPECT_EQ((*members)[i].size, expected[i].size);
  }
  // Each member's text is itself a document that parses to what parseJson put there.
  auto parsed = parseJson(text);
  ASSERT_TRUE(parsed);
  for (const auto& m : *members) {
    auto alone = parseJson(m.text);
    ASSERT_TRUE(alone) << m.text;
    // Both "type" members are reported, but the parsed object keeps one value per name, so the
    // first one, "state", has nothing equal to compare with. The lookup for the others works
    // because m.name is already decoded.
    if (m.name != "type") {
      EXPECT_EQ(*alone, parsed->as_object().at(m.name)) << m.name;
    }
  }
  EXPECT_EQ(parsed->as_object().at("type").as_string(), "again");  // the last duplicate wins there
}

TEST(JsonScan, ObjectScanRefusesOtherDocuments) {
  // The last two texts begin with a complete member, so their refusal has to come from what
  // follows it: a missing brace and a trailing character.
  for (const std::string text : {"[]", "\"s\"", "1", "null", "", "{\"a\":1", "{\"a\":1}x"}) {
    SCOPED_TRACE(text);
    int calls = 0;
    auto scanned = scanJsonObject(text, [&](std::string_view, const JsonSpan&) { ++calls; });
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().text().rfind("invalid JSON", 0), 0u) << scanned.error().text();
  }
}

TEST(JsonScan, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const struct {
    std::string json;
    std::string repaired;  // equal to json when nothing is rewritten
    bool document = true;  // the repaired text is a JSON document
  } cases[] = {
      {R"({"t":"plain \u00e9"})", R"({"t":"plain \u00e9"})"},
      {R"({"t":"pair \ud83d\ude00"})", R"({"t":"pair \ud83d\ude00"})"},
      {R"({"t":"pair \uD83D\uDE00 upper case"})", R"({"t":"pair \uD83D\uDE00 upper case"})"},
      {R"({"t":"cut \ud83d"})", R"({"t":"cut \ufffd"})"},
      {R"({"t":"cut \ud83dx"})", R"({"t":"cut \ufffdx"})"},
      {R"({"t":"low alone \ude00"})", R"({"t":"low alone \ufffd"})"},
      {R"({"t":"two highs \ud83d\ud83d\ude00"})", R"({"t":"two highs \ufffd\ud83d\ude00"})"},
      {R"({"t":"high then other \ud83d\u0041"})", R"({"t":"high then other \ufffd\u0041"})"},
      {R"({"t":"escaped backslash \\ud83d"})", R"({"t":"escaped backslash \\ud83d"})"},
      {R"({"t":"three backslashes \\\ud83d"})", R"({"t":"three backslashes \\\ufffd"})"},
      {R"({"\udc00":1})", R"({"\ufffd":1})"},
      {R"({"t":"\u12"})", R"({"t":"\u12"})", false},
      {R"(\)", R"(\)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string text = c.json;
    // The result tells whether anything was rewritten; the rewriting itself happens in place,
    // hence the copy above.
    EXPECT_EQ(repairJsonSurrogateEscapes(text), c.json != c.repaired);
    EXPECT_EQ(text, c.repaired);
    EXPECT_EQ(scanJson(text).has_value(), c.document);
    // What needed rewriting was refused before.
    EXPECT_EQ(scanJson(c.json).has_value(), c.document && c.json == c.repaired);
  }
}

TEST(JsonScan, StringTextResolvesEscapes) {
  struct Case {
    std::string json;
    std::string text;
    bool view;  // no escapes: a view into the document itself
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain", true},
      {R"("")", "", true},
      {R"("привет")", "привет", true},
      {R"("a\"b\\c\/d")", "a\"b\\c/d", false},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t", false},
      {R"("\u00e9\u20ac\u0041")", "é€A", false},
      {R"("x\ud83d\ude00y")", "x😀y", false},
      {R"("\u0000")", std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto span = scanJson(c.json);
    ASSERT_TRUE(span) << span.error().text();
    // Starting with leftover content shows that decoding replaces it: appending would give
    // "oldx😀y" for the surrogate pair case.
    std::string scratch = "old";
    std::string_view text = jsonStringText(*span, scratch);
    EXPECT_EQ(text, c.text);
    // Compares addresses to tell a view into the document from decoded text stored elsewhere. A
    // view is valid only while c.json lives.
    EXPECT_EQ(text.data() >= c.json.data() && text.data() <= c.json.data() + c.json.size(), c.view);
    // The same text Boost.JSON decodes.
    auto parsed = parseJson(c.json);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::string_view(parsed->as_string()), text);
  }
  std::string scratch;
  // A span that is not a string yields empty text, not its raw "12".
  EXPECT_EQ(jsonStringText(JsonSpan{JsonKind::Number, "12"}, scratch), "");
}

}  // namespace
}  // namespace mervik
