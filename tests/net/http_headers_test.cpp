/*
 * Checks an ordered header list that keeps repeated fields: names match without regard to case,
 * yet every entry keeps the spelling it was added with. Each test builds its own list, so none
 * depends on another.
 */
#include "net/http_headers.hpp"

#include <gtest/gtest.h>

namespace mervik {
namespace {

TEST(HttpHeaders, LookupIgnoresCaseAndKeepsRepeats) {
  HttpHeaders h{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}};
  h.add("set-cookie", "b=2");
  h.add("X-Other", "x");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.get("Set-Cookie"), "a=1");
  EXPECT_EQ(h.getAll("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_TRUE(h.has("x-other"));
  EXPECT_FALSE(h.has("X-Othe"));
  EXPECT_EQ(h.get("Missing"), std::nullopt);
  EXPECT_TRUE(h.getAll("Missing").empty());
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h.fields()[2].name, "set-cookie") << "names keep their case";
}

TEST(HttpHeaders, SetReplacesInPlaceAndRemoveDropsAll) {
  HttpHeaders h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  h.add("C", "4");
  // Entries 0 and 2 both match "A", so set writes the new value into the first and drops the
  // other, which leaves A, B, C and a size of 3.
  h.set("A", "new");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.fields()[0].name, "A");
  EXPECT_EQ(h.fields()[0].value, "new");
  EXPECT_EQ(h.fields()[1].name, "B");
  EXPECT_EQ(h.fields()[2].name, "C");
  h.set("D", "5");
  EXPECT_EQ(h.fields().back().name, "D");

  EXPECT_EQ(h.remove("b"), 1u);
  EXPECT_EQ(h.remove("b"), 0u);
  h.add("c", "again");
  // The list holds A, C, D, c here, so remove takes out two entries and leaves A and D.
  EXPECT_EQ(h.remove("C"), 2u);
  ASSERT_EQ(h.size(), 2u);
  h.clear();
  EXPECT_TRUE(h.empty());
}

TEST(HttpHeaders, EqualsIgnoreCase) {
  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("abc", "abd"));
  EXPECT_FALSE(equalsIgnoreCase("abc", "abcd"));
  // Only ASCII letters fold: '[' and '{' differ by the same bit as 'A' and 'a'.
  EXPECT_FALSE(equalsIgnoreCase("[", "{"));
}

}  // namespace
}  // namespace mervik
