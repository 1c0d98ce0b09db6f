/*
 * Feeds key/value text to parseKeyValues and looks into the resulting tree with findPath, findKey
 * and keyValuePairs, then reads the same format from disk with readKeyValueFile. An entry is
 * either a text value or a block with children, and lookups ignore the case of keys. Parsing is
 * all or nothing: malformed text or a passed limit gives an error, not the entries read so far.
 */
#include "core/steam/key_values.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace mervik {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(KeyValues, NestedBlocksKeepOrderAndUnescape) {
  // Starts with a UTF-8 byte order mark and mixes comments, a condition in brackets and an empty
  // block. In the text itself the path holds doubled backslashes and "Other" holds a backslash
  // followed by n, not a line break.
  const std::string text =
      "\xEF\xBB\xBF// written by Steam\n"
      "\"Registry\"\n{\n"
      "\t\"HKCU\"\t{\n"
      "\t\t\"Steam\"\n\t\t{\n"
      "\t\t\t\"RunningAppID\"\t\t\"440\"\n"
      "\t\t\t\"SteamPath\"\t\t\"C:\\\\Program Files\\\\Steam\" // a comment\n"
      "\t\t\t\"Quote\"\t\"say \\\"hi\\\"\"\n"
      "\t\t\t\"Other\"\t\"\\n stays\"\n"
      "\t\t\t\"Only\"\t\"win\" [$WIN32]\n"
      "\t\t\t\"Empty\"\t{ }\n"
      "\t\t}\n\t}\n}\n";
  auto doc = parseKeyValues(text);
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->size(), 1u);
  const KeyValue* steam = findPath(*doc, {"registry", "hkcu", "STEAM"});
  ASSERT_NE(steam, nullptr);
  ASSERT_TRUE(steam->block);
  EXPECT_EQ(keyValuePairs(*doc), (Pairs{{"RunningAppID", "440"},
                                        {"SteamPath", "C:\\Program Files\\Steam"},
                                        {"Quote", "say \"hi\""},
                                        {"Other", "\\n stays"},
                                        {"Only", "win"}}));
  const KeyValue* empty = findKey(steam->children, "empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->block);
  EXPECT_TRUE(empty->children.empty());
  // RunningAppID holds text, so a path that goes on below it finds nothing.
  EXPECT_EQ(findPath(*doc, {"Registry", "HKCU", "Steam", "RunningAppID", "deeper"}), nullptr);
  EXPECT_EQ(findPath(*doc, {"Registry", "HKLM"}), nullptr);
}

TEST(KeyValues, MalformedTextIsRefusedWhole) {
  std::string deep;
  // Forty nested blocks, all closed properly, so depth is the only reason to refuse this text
  // under the default limits.
  for (int i = 0; i < 40; ++i) deep += "\"k\" {";
  for (int i = 0; i < 40; ++i) deep += "}";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"ends inside quotes", "\"a\" \"b"},
      {"ends after a key", "\"a\""},
      {"ends inside a block", "\"a\" { \"b\" \"c\""},
      {"ends after a backslash", "\"a\" \"b\\"},
      {"stray close", "\"a\" \"b\" }"},
      {"block without key", "{ \"a\" \"b\" }"},
      {"unquoted word", "a \"b\""},
      {"unquoted value", "\"a\" b"},
      {"raw line break in value", "\"a\" \"b\nc\""},
      {"lone slash", "\"a\" \"b\" / x"},
      {"unclosed condition", "\"a\" \"b\" [$WIN32\n\"c\" \"d\""},
      {"too deep", deep},
  };
  for (const auto& c : cases) {
    auto doc = parseKeyValues(c.text);
    EXPECT_FALSE(doc) << c.name;
  }
  // Inside the limits the same text is fine.
  KeyValueLimits roomy;
  roomy.maxDepth = 40;
  EXPECT_TRUE(parseKeyValues(deep, roomy));
  KeyValueLimits few;
  // Blocks count as entries too: "a", "b" and "c" make 3 and fit, while "d" is the fourth,
  // although it stands outside the block.
  few.maxEntries = 3;
  EXPECT_TRUE(parseKeyValues("\"a\" { \"b\" \"1\" \"c\" \"2\" }", few));
  EXPECT_FALSE(parseKeyValues("\"a\" { \"b\" \"1\" \"c\" \"2\" } \"d\" \"3\"", few));
}

TEST(KeyValues, EmptyAndCommentOnlyTextHoldNothing) {
  for (std::string_view text : {"", "\xEF\xBB\xBF", "  \n// nothing\r\n\t"}) {
    auto doc = parseKeyValues(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_TRUE(doc->empty());
  }
}

TEST(KeyValues, FilesOverTheLimitOrMissingAreRefused) {
  test::TempDir dir;
  const std::string small = "\"a\" \"b\"";
  auto ok = dir.write("small.vdf", ByteView(reinterpret_cast<const std::uint8_t*>(small.data()), small.size()));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(readKeyValueFile(*ok));

  // A well-formed file just over 2 MiB.
  std::string huge = "\"a\" \"" + std::string(2 * 1024 * 1024, 'x') + "\"";
  // The 2,097,152 letters plus 6 bytes of key, space and quotes make 2,097,158 bytes. The parser
  // refuses the same text without a file being involved.
  auto big = dir.write("huge.vdf", ByteView(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()));
  ASSERT_TRUE(big);
  EXPECT_FALSE(readKeyValueFile(*big));
  EXPECT_FALSE(parseKeyValues(huge));

  EXPECT_FALSE(readKeyValueFile(dir.path() / "missing.vdf"));
  EXPECT_FALSE(readKeyValueFile(dir.path()));  // a folder
}

}  // namespace
}  // namespace mervik
