#include "platform/taskbar_avatar.hpp"

#include <gtest/gtest.h>

#include "support/png_fixture.hpp"
#include "util/base64.hpp"

namespace mervik {
namespace {

std::string pngText(std::uint32_t width, std::uint32_t height) {
  auto png = test::makePng({.width = width, .height = height, .color = test::PngColor::Rgba});
  EXPECT_TRUE(png.has_value());
  return png ? base64Encode(*png) : "";
}

TEST(TaskbarAvatar, AnEmptyPictureIsNoAvatarWhateverTheName) {
  for (const std::string& name : {std::string(), std::string("Анна"), std::string(4000, 'x')}) {
    auto parsed = parseTaskbarAvatar(name, "");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_FALSE(parsed->has_value());
  }
}

TEST(TaskbarAvatar, AcceptsExactlyThirtyTwoByThirtyTwoPngAndKeepsItsBytes) {
  auto png = test::makePng({.width = 32, .height = 32, .color = test::PngColor::Rgba});
  ASSERT_TRUE(png.has_value());
  auto parsed = parseTaskbarAvatar("Анна Б.", base64Encode(*png));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  ASSERT_TRUE(parsed->has_value());
  EXPECT_EQ((*parsed)->name, "Анна Б.");
  EXPECT_EQ((*parsed)->png, *png);
}

TEST(TaskbarAvatar, RefusesWhatIsNotAThirtyTwoPixelPictureOrTooLarge) {
  struct Case {
    const char* what;
    std::string name;
    std::string picture;
    std::string error;  // empty: base64's own error
  };
  const std::string good = pngText(32, 32);
  std::string longPicture = good;
  longPicture.resize(kTaskbarAvatarTextLimit + 1, 'A');
  std::string truncatedHeader = base64Encode(asBytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)));
  const Case cases[] = {
      {"33 by 33", "a", pngText(33, 33), kTaskbarAvatarInvalid},
      {"32 by 33", "a", pngText(32, 33), kTaskbarAvatarInvalid},
      {"16 by 16", "a", pngText(16, 16), kTaskbarAvatarInvalid},
      {"not a PNG", "a", base64Encode(asBytes("GIF89a this is not a portable network graphic")), kTaskbarAvatarInvalid},
      {"a header cut short", "a", truncatedHeader, kTaskbarAvatarInvalid},
      {"text longer than the limit", "a", longPicture, kTaskbarAvatarTooLarge},
      {"name longer than the limit", std::string(kTaskbarAvatarNameLimit + 1, 'n'), good, kTaskbarAvatarTooLarge},
      {"not base64", "a", "***", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseTaskbarAvatar(c.name, c.picture);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    if (!c.error.empty()) EXPECT_EQ(parsed.error().text(), c.error) << c.what;
    else EXPECT_NE(parsed.error().text(), kTaskbarAvatarInvalid) << c.what;
  }
  // At the limits themselves the name is still taken.
  auto atLimit = parseTaskbarAvatar(std::string(kTaskbarAvatarNameLimit, 'n'), good);
  EXPECT_TRUE(atLimit.has_value()) << atLimit.error().text();
}

}  // namespace
}  // namespace mervik
