// The sticker catalogue's file names, against the client's own rule.

#include "devserver/site/sticker_catalog.hpp"

#include <gtest/gtest.h>

#include "core/attachment/catalog_file.hpp"

namespace mervik::devserver {
namespace {

// Checks each sticker name the devserver's catalogue offers against both its own file-name rule
// and the client's, then has both rules judge a fixed list of names, so that the two cannot drift
// apart unnoticed.
TEST(StickerCatalog, NamesFollowTheCatalogueRule) {
  for (const auto& name : catalogStickerNames()) {
    EXPECT_TRUE(validCatalogName(name + ".webp", ".webp")) << name;
    EXPECT_TRUE(ValidCatalogFile(name + ".apng", ".apng")) << name;
  }
  // The same verdicts as the client's rule.
  const std::vector<std::string> names = {"sticker-a-v1.apng", "sticker-cat-2-v10.apng", "sticker--v1.apng",
                                          "sticker-a-v.apng",  "sticker-A-v1.apng",      "sticker-a.apng",
                                          "sticker-a-v1.webp", "../sticker-a-v1.apng",   "sticker-a-v1x.apng",
                                          "sticker-" + std::string(112, 'a') + "-v1.apng", "sticker-" + std::string(113, 'a') + "-v1.apng"};
  // Verdicts are compared with each other, not with a fixed answer. The two long names are 8 + 112
  // + 8 = 128 and 129 characters.
  for (const auto& n : names) EXPECT_EQ(validCatalogName(n, ".apng"), ValidCatalogFile(n, ".apng")) << n;
}

}  // namespace
}  // namespace mervik::devserver
