/*
 * Checks which names ValidCatalogFile accepts for a given suffix: "sticker-", a name part of
 * lower-case ASCII letters, digits and hyphens, "-v" with a number, then that suffix, within 128
 * bytes.
 */
#include "core/attachment/catalog_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mervik {
namespace {

TEST(ValidCatalogFileTest, Table) {
  struct Case {
    std::string name;
    std::string suffix;
    bool valid;
  };
  // The fixed parts take 8 bytes for "sticker-", 3 for "-v1" and 5 for ".webp", which leaves 112
  // for the name part. One more letter makes the refused 129-byte case.
  const std::string longest = "sticker-" + std::string(128 - 8 - 3 - 5, 'a') + "-v1.webp";  // 128 bytes
  // The last "-v" starts the version, so "sticker-a-v1-v2.webp" has the name part "a-v1". That
  // part needs at least one character. An empty suffix is allowed, and then the name must end with
  // the version digits.
  const Case cases[] = {
      {"sticker-cat-v1.webp", ".webp", true},
      {"sticker-happy-cat-2-v12.apng", ".apng", true},
      {"sticker-0-v0.webp", ".webp", true},
      {"sticker---v1.webp", ".webp", true},       // hyphens alone make a name part
      {"sticker-a-v-v2.webp", ".webp", true},     // "-v" may appear inside the name part
      {"sticker-a-v1-v2.webp", ".webp", true},
      {longest, ".webp", true},
      {"sticker-" + std::string(128 - 8 - 3 - 5 + 1, 'a') + "-v1.webp", ".webp", false},  // 129 bytes
      {"sticker-cat-v1.webp", ".apng", false},
      {"sticker-cat-v1.webp.png", ".webp", false},
      {"sticker-Cat-v1.webp", ".webp", false},
      {"sticker-cat-V1.webp", ".webp", false},
      {"Sticker-cat-v1.webp", ".webp", false},
      {"sticker-cat.webp", ".webp", false},
      {"sticker-cat-v.webp", ".webp", false},
      {"sticker-cat-1.webp", ".webp", false},
      {"sticker-cat-v1a.webp", ".webp", false},
      {"sticker--v1.webp", ".webp", false},        // empty name part
      {"sticker-v1.webp", ".webp", false},
      {"stickers-cat-v1.webp", ".webp", false},
      {"xsticker-cat-v1.webp", ".webp", false},
      {"sticker-cat_dog-v1.webp", ".webp", false},
      {"sticker-cat dog-v1.webp", ".webp", false},
      {"sticker-кот-v1.webp", ".webp", false},
      {"sticker-cat-v1\n.webp", ".webp", false},
      {"../sticker-cat-v1.webp", ".webp", false},
      {"sticker-cat-v1", "", true},
      {"", ".webp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " with " + c.suffix);
    EXPECT_EQ(ValidCatalogFile(c.name, c.suffix), c.valid);
  }
  // Guards the arithmetic above: if it were off, the two length cases would no longer sit on
  // either side of the limit.
  EXPECT_EQ(longest.size(), 128u);
}

}  // namespace
}  // namespace mervik
