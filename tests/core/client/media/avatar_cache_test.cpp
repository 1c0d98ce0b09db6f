#include "core/client/media/avatar_cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/jpeg_fixture.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolder = "/home/u/.local/share/Mervik/attachments/0a1b";
constexpr std::string_view kKey = "0123456789abcdef01234567";

std::string getAvatar(std::string_view key) {
  return std::string(R"({"type":"getAvatar","to":")") + std::string(key) + "\"}";
}

Bytes jpeg(std::optional<std::size_t> exactSize = std::nullopt) {
  auto made = test::makeJpeg({.width = 32, .height = 32, .exactSize = exactSize});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
  return made ? *made : Bytes{};
}

Bytes png() {
  auto made = test::makePng();
  EXPECT_TRUE(made.has_value());
  return made ? *made : Bytes{};
}

class AvatarCacheTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  MediaCache cache{tmp.path() / "media-cache"};
};

TEST_F(AvatarCacheTest, EntryNameIsTheMediaKeyOfTheAvatarParts) {
  Bytes joined = toBytes("avatar");
  joined.push_back(0);
  joined.insert(joined.end(), kFolder.begin(), kFolder.end());
  joined.push_back(0);
  joined.insert(joined.end(), kKey.begin(), kKey.end());
  EXPECT_EQ(avatarMediaKey(kFolder, kKey), hexEncode(sha256(joined)));
  EXPECT_NE(avatarMediaKey("/other/account", kKey), avatarMediaKey(kFolder, kKey));
}

TEST_F(AvatarCacheTest, StoresOnlyValidJpegPicturesUnderValidKeys) {
  const std::string upperKey = "0123456789ABCDEF01234567";
  struct Case {
    const char* name;
    std::string folder;
    std::string key;
    std::string picture;
    bool stored;
  };
  const std::string goodJpeg = base64Encode(jpeg());
  const Case cases[] = {
      {"jpeg", std::string(kFolder), std::string(kKey), goodJpeg, true},
      {"jpeg under an upper-case key", std::string(kFolder), upperKey, goodJpeg, true},
      {"jpeg of exactly the largest size", std::string(kFolder), std::string(kKey), base64Encode(jpeg(kAvatarMaxBytes)),
       true},
      {"jpeg one byte too large", std::string(kFolder), std::string(kKey), base64Encode(jpeg(kAvatarMaxBytes + 1)),
       false},
      {"png", std::string(kFolder), std::string(kKey), base64Encode(png()), false},
      {"not base64", std::string(kFolder), std::string(kKey), "!!not base64!!", false},
      {"unpadded base64", std::string(kFolder), std::string(kKey),
       base64Encode(Bytes{0xff, 0xd8, 0xff, 0xe0}, Base64Alphabet::Standard, Base64Padding::Unpadded), false},
      // A JPEG's first bytes always encode as "/9j/", which the URL-safe alphabet writes differently.
      {"url-safe alphabet", std::string(kFolder), std::string(kKey), base64Encode(jpeg(), Base64Alphabet::UrlSafe),
       false},
      {"empty picture", std::string(kFolder), std::string(kKey), "", false},
      {"key one character short", std::string(kFolder), std::string(kKey.substr(1)), goodJpeg, false},
      {"key one character long", std::string(kFolder), std::string(kKey) + "0", goodJpeg, false},
      {"key with a non-hex character", std::string(kFolder), "0123456789abcdef0123456g", goodJpeg, false},
      {"key escaping into a path", std::string(kFolder), "../../../../../../etc/xx", goodJpeg, false},
      {"no account folder", "", std::string(kKey), goodJpeg, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cache.clear().has_value());
    EXPECT_EQ(storeAvatar(cache, c.folder, c.key, c.picture), c.stored);
    auto files = cache.files();
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->size(), c.stored ? 1u : 0u);

    auto answered = cachedAvatar(cache, c.folder, getAvatar(c.key));
    ASSERT_EQ(answered.has_value(), c.stored);
    if (answered) {
      EXPECT_EQ(answered->key, c.key);
      auto decoded = base64Decode(answered->picture);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, *base64Decode(c.picture));
      EXPECT_EQ(answered->picture, c.picture);
    }
  }
}

TEST_F(AvatarCacheTest, AnswersOnlyGetAvatarCommandsForCachedJpegs) {
  const Bytes picture = jpeg();
  ASSERT_TRUE(storeAvatar(cache, kFolder, kKey, base64Encode(picture)));
  // Entries planted straight into the cache under other avatar keys.
  const std::string pngKey = "aaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string bigKey = "bbbbbbbbbbbbbbbbbbbbbbbb";
  ASSERT_TRUE(cache.store(avatarMediaKey(kFolder, pngKey), png()).has_value());
  ASSERT_TRUE(cache.store(avatarMediaKey(kFolder, bigKey), jpeg(kAvatarMaxBytes + 1)).has_value());

  struct Case {
    const char* name;
    std::string folder;
    std::string command;
    bool answered;
  };
  const Case cases[] = {
      {"cached jpeg", std::string(kFolder), getAvatar(kKey), true},
      {"members in another order and extra ones", std::string(kFolder),
       std::string(R"({"to":")") + std::string(kKey) + R"(","room":"r","type":"getAvatar"})", true},
      {"cached png goes to the server", std::string(kFolder), getAvatar(pngKey), false},
      {"entry over the largest size", std::string(kFolder), getAvatar(bigKey), false},
      {"key never cached", std::string(kFolder), getAvatar("cccccccccccccccccccccccc"), false},
      {"another account's folder", "/other/account", getAvatar(kKey), false},
      {"no account folder", "", getAvatar(kKey), false},
      {"other command type", std::string(kFolder),
       std::string(R"({"type":"getProfile","to":")") + std::string(kKey) + "\"}", false},
      {"no recipient", std::string(kFolder), R"({"type":"getAvatar"})", false},
      {"recipient not text", std::string(kFolder), R"({"type":"getAvatar","to":12})", false},
      {"invalid recipient key", std::string(kFolder), getAvatar(std::string(kKey) + "00"), false},
      {"not JSON", std::string(kFolder), "getAvatar " + std::string(kKey), false},
      {"JSON array", std::string(kFolder), std::string(R"(["getAvatar",")") + std::string(kKey) + "\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = cachedAvatar(cache, c.folder, c.command);
    ASSERT_EQ(answer.has_value(), c.answered);
    if (answer) {
      EXPECT_EQ(answer->key, kKey);
      EXPECT_EQ(answer->picture, base64Encode(picture));
    }
  }
}

TEST_F(AvatarCacheTest, NewPictureReplacesTheCachedOne) {
  const Bytes first = jpeg();
  auto second = test::makeJpeg({.width = 8, .height = 24, .pattern = test::JpegPattern::Solid});
  ASSERT_TRUE(second.has_value());
  ASSERT_NE(first, *second);
  ASSERT_TRUE(storeAvatar(cache, kFolder, kKey, base64Encode(first)));
  ASSERT_TRUE(storeAvatar(cache, kFolder, kKey, base64Encode(*second)));
  // A refused picture leaves the cached one alone.
  EXPECT_FALSE(storeAvatar(cache, kFolder, kKey, base64Encode(png())));
  auto answer = cachedAvatar(cache, kFolder, getAvatar(kKey));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->picture, base64Encode(*second));
}

}  // namespace
}  // namespace mervik
