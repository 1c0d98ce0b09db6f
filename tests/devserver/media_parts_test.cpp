// The devserver's media building blocks without a network: which links it may fetch, the relay
// addresses, catalogue names, link previews read from pages, and the media files it makes.

#include <gtest/gtest.h>

#include "core/attachment/catalog_file.hpp"
#include "core/attachment/image_check.hpp"
#include "core/attachment/voice_check.hpp"
#include "devserver/chat/link_preview.hpp"
#include "devserver/demo/media_samples.hpp"
#include "devserver/files/loopback_fetch.hpp"
#include "devserver/files/media_relay.hpp"
#include "devserver/site/sticker_catalog.hpp"
#include "util/base64.hpp"
#include "util/media_type.hpp"

namespace mervik::devserver {
namespace {

// Runs the media helpers as plain calls on strings and bytes, so no server or fixture is needed
// and the tests share no state. Tables of inputs pin down which links are accepted, found in a
// text or read back from a relay address. The preview tests lean on the other helpers: their
// pictures are expected as relay addresses and their icons are sample PNGs. The last tests follow
// the sizes and offsets that the made MP4 and PDF state about themselves.
TEST(LoopbackLink, AcceptsOnlyLiteralLoopbackAddresses) {
  struct Case {
    std::string link;
    std::optional<std::string> url;  // the canonical form fetched, nullopt: refused
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a.png?x=1#frag", "http://127.0.0.1:8080/a.png?x=1"},
      {"http://127.1.2.3/a", "http://127.1.2.3:80/a"},
      {"https://127.0.0.1", "https://127.0.0.1:443/"},
      {"http://[::1]:9000/p", "http://[::1]:9000/p"},
      {"http://[::ffff:127.0.0.1]/p", "http://[::ffff:127.0.0.1]:80/p"},
      {"http://localhost:8080/a.png", std::nullopt},
      {"http://2130706433/", std::nullopt},
      {"http://0x7f.0.0.1/", std::nullopt},
      {"http://127.1/", std::nullopt},
      {"http://10.0.0.1/a.png", std::nullopt},
      {"http://[::2]/a", std::nullopt},
      {"http://[::ffff:10.0.0.1]/a", std::nullopt},
      {"http://user:pw@127.0.0.1/a", std::nullopt},
      {"http://127.0.0.1:0/a", std::nullopt},
      {"ftp://127.0.0.1/a", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = loopbackLink(c.link);
    // Fatal, because *c.url below may be read only when both sides agree that there is a link.
    ASSERT_EQ(got.has_value(), c.url.has_value()) << c.link;
    if (got) {
      EXPECT_EQ(got->url, *c.url) << c.link;
    }
  }
  EXPECT_TRUE(loopbackLink("http://127.0.0.1:4567/x", 4567)->ownListener);
  EXPECT_TRUE(loopbackLink("http://[::ffff:127.0.0.1]:4567/x", 4567)->ownListener);
  EXPECT_FALSE(loopbackLink("http://127.0.0.2:4567/x", 4567)->ownListener);
  EXPECT_FALSE(loopbackLink("https://127.0.0.1:4567/x", 4567)->ownListener);
}

TEST(MediaRelay, AddressesRoundTripAndRefuseWhatIsNoLink) {
  const std::string link = "http://127.0.0.1:8080/картинка.png?a=1&b=2";
  const std::string address = mediaRelayAddress("http://127.0.0.1:1", "preview", link);
  const std::string prefix = "http://127.0.0.1:1/ws/files/media/preview/";
  ASSERT_TRUE(address.starts_with(prefix));
  // The link itself holds two '=' signs, so this also shows that none of it stands unencoded in
  // the address.
  EXPECT_EQ(address.find('='), std::string::npos);  // unpadded
  EXPECT_EQ(relayedLink(address.substr(prefix.size())), link);

  auto encode = [](std::string_view s) { return base64Encode(asBytes(s), Base64Alphabet::UrlSafe, Base64Padding::Unpadded); };
  for (const std::string& bad : {std::string(), std::string("!!!"), encode("ftp://127.0.0.1/a"), encode("just text"),
                                 base64Encode(asBytes(std::string_view("http://127.0.0.1/a"))) + "=",
                                 encode("http://127.0.0.1/" + std::string(kMaxRelayedLink, 'a'))}) {
    EXPECT_FALSE(relayedLink(bad).has_value()) << bad.substr(0, 40);
  }
}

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
  // Compares the two rules with each other and not with a fixed answer, so a change to one must be
  // made in the other. The two long names are 128 and 129 characters, 8 + 112 + 8 and one more, to
  // catch rules that differ in their length limit.
  for (const auto& n : names) EXPECT_EQ(validCatalogName(n, ".apng"), ValidCatalogFile(n, ".apng")) << n;
}

TEST(LinkPreview, FindsTheFirstWebLinkOfAText) {
  // Closing punctuation is cut from the end of a link, but a bracket opened inside the link stays:
  // "Foo_(bar)" keeps its ")", while "(ссылка: …/x)" loses it. A scheme glued to a preceding
  // letter does not start a link, and the search goes on behind it.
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
  // Mixes upper case, single quotes, unquoted values and "name" in place of "property", which the
  // reader must all take. The og:title wins over the title element, and the one in the body is
  // ignored.
  const std::string html = R"(<!doctype html><html><head>
    <title> Запасной
      заголовок </title>
    <META property="og:title" content="Турнир &amp; &laquo;призы&raquo; &#x1F3C6;">
    <meta property='og:site_name' content='Mervik Cup'>
    <meta name=og:image content=../img/cover.png>
    <meta property="og:video" content="/v.mp4">
    <link rel="shortcut icon" href="data:image/png;base64,)" + tinyPng + R"(">
    </head><body><meta property="og:title" content="not this"></body></html>)";
  // The page address is the base for relative links: "../img/cover.png" seen from /dir/page.html
  // is /img/cover.png, and "/v.mp4" starts at the root of the host.
  LinkPreview p = previewOfPage(page, "text/html; charset=utf-8", html, origin);
  EXPECT_EQ(p.title, "Турнир & «призы» 🏆");
  EXPECT_EQ(p.site, "Mervik Cup");
  // The picture is handed out as a relay address, whereas the video stays a direct link and the
  // icon is the bare base64 without its "data:" prefix.
  EXPECT_EQ(p.image, mediaRelayAddress(origin, "preview", "http://127.0.0.1:8080/img/cover.png"));
  EXPECT_EQ(p.video, "http://127.0.0.1:8080/v.mp4");
  EXPECT_EQ(p.icon, tinyPng);

  // Without Open Graph: the title element and the host; a picture elsewhere is left out, as the
  // relay would not fetch it; an icon too large to draw too.
  const std::string big = base64Encode(asBytes(samplePng(1024, 1024, {1, 2, 3}, {200, 5, 6})));
  // Without this the empty icon expected below could pass for a reason other than its size.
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
  // A picture leaves the site empty, while the JSON answer below falls back to host and port.
  EXPECT_EQ(p.site, "");
  // Other content says nothing more than the link.
  p = previewOfPage(page, "application/json", R"({"title":"x"})", origin);
  EXPECT_EQ(p.site, "127.0.0.1:8080");
  EXPECT_EQ(p.title, "");
  // A title that is not UTF-8 is dropped; a long one is cut.
  p = previewOfPage(page, "text/html", "<title>\xff\xfe</title>", origin);
  EXPECT_EQ(p.title, "");
  p = previewOfPage(page, "text/html", "<title>" + std::string(500, 'a') + "</title>", origin);
  // The ellipsis comes on top of the limit, so a cut title is longer than kMaxPreviewTitle.
  EXPECT_EQ(p.title, std::string(kMaxPreviewTitle, 'a') + "…");

  EXPECT_EQ(linkOnlyPreview("https://www.Example.org/a").site, "example.org");
  EXPECT_EQ(linkOnlyPreview("http://example.org:8443/").site, "example.org:8443");
}

TEST(MediaSamples, AreFilesTheClientAccepts) {
  const std::string png = samplePng(480, 320, {70, 90, 190}, {250, 150, 90});
  EXPECT_TRUE(validImageAttachment(asBytes(png)));
  EXPECT_EQ(attachmentMediaType(asBytes(sampleApng(64, 4, {1, 2, 3}))), "image/png");
  EXPECT_EQ(attachmentMediaType(asBytes(sampleWebp(96, {1, 2, 3}))), "image/webp");
  for (int seconds : {1, 3, 60}) EXPECT_TRUE(ValidVoice(asBytes(sampleVoice(seconds)))) << seconds;
  EXPECT_EQ(attachmentMediaType(asBytes(sampleMp4(160, 96, 30, 10))), "video/mp4");
}

// The MP4's boxes: top-level boxes fill the file exactly, the sample table's sizes fill the
// media data, and its chunk offset points at the first sample.
TEST(MediaSamples, TheVideoIsAWellFormedMp4) {
  const std::string mp4 = sampleMp4(160, 96, 30, 10);
  // Reads a big-endian number. The cast to unsigned char comes first because plain char may be
  // signed, and a byte from 0x80 up would then spill ones into the higher bytes.
  auto be32 = [&mp4](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[at + 3]));
  };
  std::vector<std::string> top;
  std::size_t mdatStart = 0;
  std::size_t mdatSize = 0;
  for (std::size_t at = 0; at < mp4.size();) {
    const std::uint32_t size = be32(at);
    // A box size counts its own 8-byte header, so a smaller one is malformed, and a size of 0
    // would keep this loop on the same box forever.
    ASSERT_GE(size, 8u);
    ASSERT_LE(at + size, mp4.size());
    top.push_back(mp4.substr(at + 4, 4));
    if (top.back() == "mdat") {
      mdatStart = at + 8;
      mdatSize = size - 8;
    }
    at += size;
  }
  EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  const auto stsz = mp4.find("stsz");
  ASSERT_NE(stsz, std::string::npos);
  // From the type name on, stsz holds 4 bytes of name, 4 of version and flags, 4 of common size,
  // then the count at +12 and the sizes from +16.
  const std::uint32_t count = be32(stsz + 12);
  EXPECT_EQ(count, 30u);
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) total += be32(stsz + 16 + 4 * i);
  EXPECT_EQ(total, mdatSize);
  const auto stco = mp4.find("stco");
  ASSERT_NE(stco, std::string::npos);
  // The first chunk offset lies at +12, behind name, version and count. It is counted from the
  // start of the file, hence the comparison with mdatStart.
  EXPECT_EQ(be32(stco + 12), mdatStart);
  // Each sample is one length-prefixed NAL unit: an IDR slice.
  EXPECT_EQ(be32(mdatStart) + 4, be32(stsz + 16));
  // The low five bits of the byte after the 4-byte length are the NAL unit type; 0x65, for
  // instance, gives 5.
  EXPECT_EQ(static_cast<unsigned char>(mp4[mdatStart + 4]) & 0x1F, 5);
}

TEST(MediaSamples, ThePdfCrossReferencePointsAtItsObjects) {
  const std::string pdf = samplePdf("Title (1)", {"line", "\\ back"});
  ASSERT_TRUE(pdf.starts_with("%PDF-1."));
  ASSERT_TRUE(pdf.ends_with("%%EOF\n"));
  const auto start = pdf.rfind("startxref\n");
  ASSERT_NE(start, std::string::npos);
  // "startxref\n" is 10 characters long, and stoul stops at the line end after the number.
  const std::size_t xref = std::stoul(pdf.substr(start + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  std::size_t at = pdf.find('\n', xref + 5) + 1;  // "0 6"
  at = pdf.find('\n', at) + 1;                    // the free entry
  for (int object = 1; object <= 5; ++object) {
    const std::size_t offset = std::stoul(pdf.substr(at, 10));
    EXPECT_EQ(pdf.compare(offset, std::to_string(object).size() + 6, std::to_string(object) + " 0 obj"), 0) << object;
    // A cross-reference entry is exactly 20 bytes, its first ten the offset, so the next object's
    // entry is found by a fixed step.
    at += 20;
  }
  EXPECT_NE(pdf.find("(Title \\(1\\)) Tj"), std::string::npos);
}

}  // namespace
}  // namespace mervik::devserver
