// Link previews without a network: the link a message offers, what a page says about itself,
// and what a link says by itself.

#include "devserver/chat/link_preview.hpp"

#include <gtest/gtest.h>

#include "devserver/demo/media_samples.hpp"
#include "devserver/files/media_relay.hpp"
#include "util/base64.hpp"

namespace mervik::devserver {
namespace {

TEST(LinkPreview, FindsTheFirstWebLinkOfAText) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"см. https://example.org/a?b=1.", "https://example.org/a?b=1"},
      {"(ссылка: http://127.0.0.1:8080/x)", "http://127.0.0.1:8080/x"},
      {"«https://example.org/путь»", "https://example.org/путь"},
      {"https://en.wikipedia.org/wiki/Foo_(bar), и всё", "https://en.wikipedia.org/wiki/Foo_(bar)"},
      {"HTTP://EXAMPLE.ORG/ и http://second.example", "HTTP://EXAMPLE.ORG/"},
      {"xhttp://example.org and http://ok.example!", "http://ok.example"},
      {"example.org без схемы", std::nullopt},
      {"http:// нет хоста", std::nullopt},
      {"ftp://example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, link] : cases) EXPECT_EQ(firstWebLink(text), link) << text;
}

TEST(LinkPreview, ReadsPagesAndNamesSitesOfLinks) {
  const std::string origin = "http://127.0.0.1:1";
  const std::string page = "http://127.0.0.1:8080/dir/page.html";
  const std::string tinyPng = base64Encode(asBytes(samplePng(4, 4, {1, 2, 3}, {4, 5, 6})));
  const std::string html = R"(<!doctype html><html><head>
    <title> Запасной
      заголовок </title>
    <META property="og:title" content="Турнир &amp; &laquo;призы&raquo; &#x1F3C6;">
    <meta property='og:site_name' content='Mervik Cup'>
    <meta name=og:image content=../img/cover.png>
    <meta property="og:video" content="/v.mp4">
    <link rel="shortcut icon" href="data:image/png;base64,)" + tinyPng + R"(">
    </head><body><meta property="og:title" content="not this"></body></html>)";
  LinkPreview p = previewOfPage(page, "text/html; charset=utf-8", html, origin);
  EXPECT_EQ(p.title, "Турнир & «призы» 🏆");
  EXPECT_EQ(p.site, "Mervik Cup");
  EXPECT_EQ(p.image, mediaRelayAddress(origin, "preview", "http://127.0.0.1:8080/img/cover.png"));
  EXPECT_EQ(p.video, "http://127.0.0.1:8080/v.mp4");
  EXPECT_EQ(p.icon, tinyPng);

  // Without Open Graph: the title element and the host; a picture elsewhere is left out, as the
  // relay would not fetch it; an icon too large to draw too.
  const std::string big = base64Encode(asBytes(samplePng(1024, 1024, {1, 2, 3}, {200, 5, 6})));
  ASSERT_GT(big.size(), kMaxPreviewIconBase64);
  const std::string plain = "<title>Только &lt;title&gt;</title><meta property=og:image content='https://cdn.example.org/c.png'>"
                            "<link rel=icon href='data:image/png;base64," + big + "'>";
  p = previewOfPage(page, "text/html", plain, origin);
  EXPECT_EQ(p.title, "Только <title>");
  EXPECT_EQ(p.site, "127.0.0.1:8080");
  EXPECT_EQ(p.image, "");
  EXPECT_EQ(p.icon, "");

  // A link straight to a picture previews as the picture, whatever type the server declared.
  p = previewOfPage(page, "application/octet-stream", samplePng(8, 8, {1, 2, 3}, {4, 5, 6}), origin);
  EXPECT_EQ(p.image, mediaRelayAddress(origin, "preview", page));
  EXPECT_EQ(p.site, "");
  // Other content says nothing more than the link.
  p = previewOfPage(page, "application/json", R"({"title":"x"})", origin);
  EXPECT_EQ(p.site, "127.0.0.1:8080");
  EXPECT_EQ(p.title, "");
  // A title that is not UTF-8 is dropped; a long one is cut.
  p = previewOfPage(page, "text/html", "<title>\xff\xfe</title>", origin);
  EXPECT_EQ(p.title, "");
  p = previewOfPage(page, "text/html", "<title>" + std::string(500, 'a') + "</title>", origin);
  EXPECT_EQ(p.title, std::string(kMaxPreviewTitle, 'a') + "…");

  EXPECT_EQ(linkOnlyPreview("https://www.Example.org/a").site, "example.org");
  EXPECT_EQ(linkOnlyPreview("http://example.org:8443/").site, "example.org:8443");
}

}  // namespace
}  // namespace mervik::devserver
