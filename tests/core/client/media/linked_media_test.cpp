// The checks linked pictures pass before and after the relay: which links may be fetched, how
// answers are typed, when they may be kept, and how catalogue and relay addresses are made.

#include <gtest/gtest.h>

#include "core/client/media/linked_media.hpp"
#include "core/client/media/video_cover.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/png_fixture.hpp"
#include "util/base64.hpp"

namespace mervik {
namespace {

TEST(LinkedMediaTest, ValidLinkedMediaURL) {
  struct Case {
    std::string link;
    bool valid;
  } cases[] = {
      {"https://pictures.example/cat.png", true},
      {"https://pictures.example:443/cat.png", true},
      {"http://pictures.example/cat.png", true},
      {"http://pictures.example:80/cat.png?x=1#top", true},
      {"HTTPS://Pictures.Example/cat.png", true},
      {"https://pictures.example:8443/cat.png", false},
      {"https://pictures.example:80/cat.png", false},
      {"http://pictures.example:443/cat.png", false},
      {"https://pictures.example:/cat.png", false},
      {"https://user@pictures.example/cat.png", false},
      {"https://:@pictures.example/cat.png", false},
      {"https:///cat.png", false},
      {"https:cat.png", false},
      {"ftp://pictures.example/cat.png", false},
      {"javascript:alert(1)", false},
      {"data:image/png;base64,AAAA", false},
      {"//pictures.example/cat.png", false},
      {"https://pictures.example/a b", false},
      {"", false},
      {"https://p.example/" + std::string(12000 - 18, 'a'), true},
      {"https://p.example/" + std::string(12000 - 17, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validLinkedMediaURL(c.link), c.valid) << c.link.substr(0, 60);
}

TEST(LinkedMediaTest, LinksIntoTheServicesOwnRelayMayUseItsPort) {
  const std::string site = "http://127.0.0.1:4100";
  const struct {
    std::string link;
    bool valid;
  } cases[] = {
      {site + "/ws/files/media/preview/aHR0cDovL3g", true},
      {site + "/ws/files/media/sticker/aHR0cDovL3g", true},
      {"https://pictures.example/cat.png", true},  // the general rule still holds
      {site + "/ws/files/other/aHR0cDovL3g", false},
      {site + "/cat.png", false},
      {"http://127.0.0.1:41000/ws/files/media/preview/aHR0cDovL3g", false},
      {"http://127.0.0.1:4100@evil.example/ws/files/media/preview/aHR0cDovL3g", false},
      {"http://user@127.0.0.1:4100/ws/files/media/preview/aHR0cDovL3g", false},
      {"http://127.0.0.1:8443/ws/files/media/preview/aHR0cDovL3g", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validLinkedMediaURL(c.link, site), c.valid) << c.link;
  EXPECT_FALSE(validLinkedMediaURL(site + "/ws/files/media/preview/aHR0cDovL3g", ""));
}

TEST(LinkedMediaTest, LinkedMediaTypeSniffsPictures) {
  auto png = test::makePng();
  auto jpeg = test::makeJpeg();
  ASSERT_TRUE(png && jpeg);
  auto bytes = [](std::string_view s) { return toBytes(s); };
  using namespace std::string_view_literals;
  struct Case {
    const char* what;
    Bytes head;
    std::string kind;
    std::string type;
  } cases[] = {
      {"png", *png, "image", "image/png"},
      {"jpeg", *jpeg, "image", "image/jpeg"},
      {"gif", bytes("GIF89a\x01\0\x01\0"sv), "image", "image/gif"},
      {"bmp", bytes("BM\x3a\0\0\0"sv), "image", "image/bmp"},
      {"webp", bytes("RIFF\x10\0\0\0WEBPVP8 "sv), "image", "image/webp"},
      {"riff without webp", bytes("RIFF\x10\0\0\0WAVEfmt "sv), "image", ""},
      {"icon", bytes("\0\0\1\0\1\0"sv), "image", "image/x-icon"},
      {"avif", bytes("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf"sv), "image", "image/avif"},
      {"avif as compatible brand", bytes("\0\0\0\x18" "ftypmif1\0\0\0\0avif"sv), "image", "image/avif"},
      {"mp4 is no picture", bytes("\0\0\0\x18" "ftypisom\0\0\0\0isomiso2"sv), "image", ""},
      {"svg", bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), "image", "image/svg+xml"},
      {"svg after prologue", bytes("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE svg>\n<svg>"), "image",
       "image/svg+xml"},
      {"html", bytes("<html><svg></svg></html>"), "image", ""},
      {"svgx element", bytes("<svgx>"), "image", ""},
      {"text", bytes("hello"), "image", ""},
      {"windows program", bytes("MZ\x90\0"sv), "image", ""},
      {"empty", {}, "image", ""},
      {"png of another kind", *png, "video", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(linkedMediaType(c.kind, c.head), c.type) << c.what;
}

TEST(LinkedMediaTest, CacheControlDecidesWhetherAnAnswerIsKept) {
  struct Case {
    std::vector<std::string> values;
    bool cacheable;
  } cases[] = {
      {{}, true},
      {{"max-age=60"}, true},
      {{"public"}, true},
      {{"max-age=00"}, false},
      {{"max-age=10"}, true},
      {{"s-maxage=0"}, true},
      {{"max-age=0"}, false},
      {{"Max-Age = \"0\" "}, false},
      {{"public, max-age=0"}, false},
      {{"public", "no-store"}, false},
      {{"NO-CACHE"}, false},
      {{"no-cache=\"Set-Cookie\""}, false},
      {{" ,, private , no-store"}, false},
      {{"nostore"}, true},
  };
  for (const auto& c : cases) {
    HttpHeaders headers;
    std::string joined;
    for (const auto& v : c.values) {
      headers.add("Cache-Control", v);
      joined += "[" + v + "]";
    }
    EXPECT_EQ(mediaResponseCacheable(headers), c.cacheable) << joined;
  }
}

TEST(LinkedMediaTest, CatalogStickerRelay) {
  const std::string site = "https://site.example";
  struct Case {
    std::string link;
    std::string website;
    std::optional<std::string> relay;
  } cases[] = {
      {"https://catalog.example/thumbs/sticker-cat-v1.webp", site,
       "https://site.example/ws/files/catalog-thumbnails/sticker-cat-v1.webp"},
      {"https://CATALOG.example/files/sticker-a-b-v12.apng", site,
       "https://site.example/ws/files/catalog-stickers/sticker-a-b-v12.apng"},
      {"https://catalog.example/files/sticker-cat-v1.apng", "http://127.0.0.1:8080",
       "http://127.0.0.1:8080/ws/files/catalog-stickers/sticker-cat-v1.apng"},
      {"https://catalog.example/files/sticker-cat-v1.apng", "http://site.example", std::nullopt},
      {"https://catalog.example/files/sticker-cat-v1.apng", "https://u@site.example", std::nullopt},
      {"https://catalog.example/files/sticker-cat-v1.apng", "", std::nullopt},
      {"https://catalog.example/files/sticker-cat-v1.apng", "not a url", std::nullopt},
      {"http://catalog.example/files/sticker-cat-v1.apng", site, std::nullopt},
      {"https://other.example/files/sticker-cat-v1.apng", site, std::nullopt},
      {"https://user@catalog.example/files/sticker-cat-v1.apng", site, std::nullopt},
      {"https://catalog.example/files/sticker-cat-v1.apng?x=1", site, std::nullopt},
      {"https://catalog.example/files/sticker-cat-v1.apng?", site, std::nullopt},
      {"https://catalog.example/files/sticker%2Dcat-v1.apng", site, std::nullopt},
      {"https://catalog.example/files/sticker-cat-v1.webp", site, std::nullopt},
      {"https://catalog.example/thumbs/sticker-cat-v1.apng", site, std::nullopt},
      {"https://catalog.example/files/../thumbs/sticker-cat-v1.webp", site, std::nullopt},
      {"https://catalog.example/files/sticker-Cat-v1.apng", site, std::nullopt},
      {"https://catalog.example/files/sub/sticker-cat-v1.apng", site, std::nullopt},
      {"https://catalog.example/stickers/sticker-cat-v1.apng", site, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalogStickerRelay(c.link, c.website, "catalog.example"), c.relay) << c.link << " via " << c.website;
  }
  EXPECT_EQ(catalogStickerRelay(cases[0].link, site, ""), std::nullopt) << "no catalogue host set";
}

TEST(LinkedMediaTest, MediaRelayPath) {
  const std::string site = "https://site.example";
  auto b64 = [](std::string_view s) { return base64Encode(toBytes(s), Base64Alphabet::UrlSafe, Base64Padding::Unpadded); };
  const std::string link = "https://pictures.example/a.png?q=~";
  EXPECT_EQ(mediaRelayPath(link, site).value_or("?"), "media/sticker/" + b64(link));
  const std::string preview = site + "/ws/files/media/preview/" + b64("x");
  EXPECT_EQ(mediaRelayPath(preview, site).value_or("?"), "media/preview/" + b64("x"));
  const std::string sticker = site + "/ws/files/media/sticker/" + b64("y");
  EXPECT_EQ(mediaRelayPath(sticker, site).value_or("?"), "media/sticker/" + b64("y"));
  // Into the relay but with nothing, padding or characters outside the alphabet after it.
  for (const std::string& bad : {site + "/ws/files/media/preview/", site + "/ws/files/media/preview/eA==",
                                 site + "/ws/files/media/preview/a/b", site + "/ws/files/media/preview/../x"}) {
    auto path = mediaRelayPath(bad, site);
    ASSERT_FALSE(path) << bad;
    EXPECT_TRUE(is(path.error(), errMediaUnavailable));
  }
  // Another site's relay path is just a link like any other, wrapped whole.
  const std::string foreign = "https://evil.example/ws/files/media/preview/" + b64("x");
  EXPECT_EQ(mediaRelayPath(foreign, site).value_or("?"), "media/sticker/" + b64(foreign));
}

TEST(LinkedMediaTest, ReadMediaResponse) {
  auto png = test::makePng();
  ASSERT_TRUE(png);
  HttpHeaders plain;
  HttpHeaders declaredHuge{{"Content-Length", "31457281"}};
  HttpHeaders declaredBad{{"Content-Length", "12x"}};
  HttpHeaders noStore{{"Cache-Control", "no-store"}};
  EXPECT_TRUE(readMediaResponse("image", 200, plain, *png));
  EXPECT_FALSE(readMediaResponse("image", 201, plain, *png));
  EXPECT_FALSE(readMediaResponse("image", 200, declaredHuge, *png));
  EXPECT_FALSE(readMediaResponse("image", 200, declaredBad, *png));
  EXPECT_FALSE(readMediaResponse("image", 200, plain, toBytes("<html>")));
  EXPECT_FALSE(readMediaResponse("video", 200, plain, *png));
  auto kept = readMediaResponse("image", 200, plain, *png);
  auto notKept = readMediaResponse("image", 200, noStore, *png);
  ASSERT_TRUE(kept && notKept);
  EXPECT_TRUE(kept->cacheable);
  EXPECT_FALSE(notKept->cacheable);
  EXPECT_EQ(notKept->bytes, *png);
}

TEST(VideoCoverTest, ValidVideoCover) {
  struct Case {
    const char* what;
    test::JpegOptions options;
    bool valid;
  } cases[] = {
      {"small", {.width = 16, .height = 9}, true},
      {"one pixel", {.width = 1, .height = 1}, true},
      {"4096 wide", {.width = 4096, .height = 2}, true},
      {"4097 wide", {.width = 4097, .height = 1}, false},
      {"4097 high", {.width = 1, .height = 4097}, false},
      {"area at the limit", {.width = 2048, .height = 1024, .quality = 10, .pattern = test::JpegPattern::Solid}, true},
      {"area above the limit", {.width = 2049, .height = 1024, .quality = 10, .pattern = test::JpegPattern::Solid},
       false},
      {"progressive", {.width = 40, .height = 30, .progressive = true}, true},
      {"grayscale", {.width = 40, .height = 30, .grayscale = true}, true},
  };
  for (const auto& c : cases) {
    auto jpeg = test::makeJpeg(c.options);
    ASSERT_TRUE(jpeg) << c.what;
    EXPECT_EQ(validVideoCover(*jpeg), c.valid) << c.what;
  }
  auto good = test::makeJpeg({.width = 64, .height = 64, .pattern = test::JpegPattern::Noise});
  ASSERT_TRUE(good);
  Bytes withoutEnd(good->begin(), good->end() - 2);
  Bytes cut(good->begin(), good->begin() + static_cast<std::ptrdiff_t>(good->size() / 2));
  Bytes damaged = *good;
  damaged[damaged.size() / 2] ^= 0xFF;
  damaged[damaged.size() / 2 + 1] = 0xFF;
  damaged[damaged.size() / 2 + 2] = 0xD9;
  EXPECT_FALSE(validVideoCover(withoutEnd));
  EXPECT_FALSE(validVideoCover(cut));
  EXPECT_FALSE(validVideoCover(damaged));
  EXPECT_FALSE(validVideoCover({}));
  EXPECT_FALSE(validVideoCover(toBytes("\xFF\xD8\xFF")));
  auto png = test::makePng();
  ASSERT_TRUE(png);
  EXPECT_FALSE(validVideoCover(*png));
  auto padded = test::makeJpeg({.exactSize = kVideoCoverMaxBytes + 1});
  ASSERT_TRUE(padded);
  EXPECT_FALSE(validVideoCover(*padded)) << "larger than a cover may be";
}

}  // namespace
}  // namespace mervik
