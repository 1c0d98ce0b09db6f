// The local media routes against a fake file buffer (which also relays linked pictures) and a
// fake web site (the catalogue relay), both on loopback: every route, its refusals, ranges,
// session resolution, covers, stickers, linked pictures and their cache.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/client/files/file_session.hpp"
#include "core/client/media/fetch_limiter.hpp"
#include "core/client/media/media_cache.hpp"
#include "core/client/media/media_routes.hpp"
#include "net/http_client.hpp"
#include "net/web_listener.hpp"
#include "support/fake_http_server.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/platform_fakes.hpp"
#include "util/base64.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeHttpReply;
using test::FakeHttpServer;
using test::RecordedRequest;

// Upper bound for every blocking wait in these tests: the gate, the wait for a relay request and
// the limiter wait. It only runs out when something is stuck, so it turns a hang into a failure.
constexpr auto kPatience = 5s;
// Token of the one session that both resolvers in env() accept and that env() sets as liveSession;
// stickers and linked pictures are served for it alone.
constexpr const char* kLive = "live-1";
// Token that readableFiles resolves but liveFiles refuses, so it can read cached attachments but
// can start no fetch.
constexpr const char* kOffline = "local-1";
constexpr const char* kFileKey = "file-key-1";
constexpr const char* kSite = "https://site.example";
constexpr const char* kCatalogHost = "catalog.example";
// Attachment identifiers are exactly 24 hexadecimal digits. The refusal cases build 23 and 25
// digit variants of this one, and one that ends in "g".
constexpr const char* kVideoId = "0123456789abcdef01234567";
constexpr const char* kPngId = "00112233445566778899aabb";
constexpr const char* kZipId = "aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kPdfId = "bbbbbbbbbbbbbbbbbbbbbbbb";
// Well formed but cached in neither folder, so a refusal comes from the lookup and not from the
// identifier check.
constexpr const char* kMissingId = "cccccccccccccccccccccccc";
constexpr const char* kStickerId = "dddddddddddddddddddddddd";
// Compared byte for byte, newline included: 18 characters and the newline make the 19 that the
// HTTP test expects as Content-Length.
constexpr const char* kNotFound = "404 page not found\n";

using test::plainProtect;

// Proxy use is off so that a proxy set on the machine can't take the loopback requests away from
// the fake servers. The 10 s limit is longer than kPatience, so the client doesn't give up first.
HttpClientOptions directClient() {
  HttpClientOptions o;
  o.proxy = ProxyMode::None;
  o.timeLimit = 10s;
  return o;
}

// An MP4 start ("ftyp" box with the "isom" brand) and a patterned rest.
Bytes mp4Bytes(std::size_t size) {
  // The size must be at least 24, because the copy below writes the whole 24-byte box whatever the
  // buffer holds.
  Bytes out(size);
  // The parts with NUL bytes need explicit lengths, or the string would end at the first NUL. The
  // first four bytes are the box size, 0x18 = 24, which equals 4 + 8 + 4 + 8.
  const std::string box = std::string("\0\0\0\x18", 4) + "ftypisom" + std::string("\0\0\0\0", 4) + "isomiso2";
  std::copy(box.begin(), box.end(), out.begin());
  // Neighbouring bytes differ by 7 modulo 256, so a range that is off by one gives a different
  // body. Index 24, for instance, holds 24 * 7 + 3 = 171. The pattern repeats every 256 bytes.
  for (std::size_t i = box.size(); i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// The signature is enough for the routes to type the bytes as GIF; the rest is filler that only
// sets the length. A size below 6 would cut the signature itself.
Bytes gifOfSize(std::size_t size) {
  Bytes out = toBytes("GIF89a");
  out.resize(size, 0x2c);
  return out;
}

std::string text(ByteView b) { return std::string(asText(b)); }

WebRequest makeRequest(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> query = {},
                       HttpHeaders headers = {}, std::string body = {}) {
  WebRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  // The target repeats the path without the query, and nothing is percent-decoded here: the path
  // is handed over as the route would see it after decoding.
  r.target = r.path;
  r.query = std::move(query);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// A body a WebResponse carries, from memory or from its file part.
std::string bodyOf(const WebResponse& r) {
  // Without a file part the body is already in memory; otherwise only the window of offset and
  // length is read, which for a range is just the requested bytes.
  if (!r.file) return r.body;
  std::string out(r.file->length, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // pread may return fewer bytes than asked, hence the loop. It takes explicit offsets, so the
    // descriptor's own position is neither used nor moved.
    const ssize_t n = ::pread(r.file->fd->get(), out.data() + got, out.size() - got,
                              static_cast<off_t>(r.file->offset + got));
    // An error or an early end of file stops the loop, and the resize below then leaves a shorter
    // string, which makes the caller's comparison fail instead of matching padding.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// A missing header and an empty one both read as "", so tests that need absence itself use
// headers.has.
std::string header(const WebResponse& r, std::string_view name) { return std::string(r.headers.get(name).value_or("")); }

// Sets access and modification time alike, which lets a test age a file without waiting. The
// assertion returns from this helper only, so the calling test goes on after recording a failure.
void setAge(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  struct utimbuf times {t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// A gate the fake relay holds its answers at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    // The predicate guards against spurious wakeups. On timeout the wait simply returns and the
    // handler answers, so a test that fails before release() can't block the server thread for
    // good.
    cv.wait_for(lock, kPatience, [&] { return open; });
  }
};

// GoogleTest builds a new fixture for each test, so folders, cache and request counts start fresh
// and a test can assert exact counts.
class MediaRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto png = test::makePng();
    ASSERT_TRUE(png);
    png_ = *png;
    video_ = mp4Bytes(5000);
    std::string chat = relay_.url("/chat");
    chat.replace(0, 4, "ws");
    // The key given here is the value the relay later has to receive in the X-Mervik-Transfer
    // header.
    auto opened = FileSession::open(Context::background(), Config{chat, "", ""}, kFileKey, dir_.path() / "live",
                                    nullptr, plainProtect);
    ASSERT_TRUE(opened) << opened.error().text();
    live_ = *opened;
    offline_ = FileSession::local(Context::background(), dir_.path() / "offline", nullptr, plainProtect);
    // The two folders differ on purpose: the video is in the live one only, while the picture is
    // in both, so answers can show which folder a session token selects.
    ASSERT_TRUE(live_->cache().cacheAttachment(kVideoId, video_));
    ASSERT_TRUE(live_->cache().cacheAttachment(kPngId, png_));
    // These bytes are no picture or video, so the cache keeps them only in encrypted form, which
    // the attachment route must not serve.
    ASSERT_TRUE(live_->cache().cacheAttachment(kPdfId, toBytes("%PDF-1.7\nnot media at all")));
    ASSERT_TRUE(offline_->cache().cacheAttachment(kPngId, png_));
    // A plain non-media copy, as an older layout left them.
    auto zip = dir_.write("live/" + std::string(kZipId), toBytes("PK\x03\x04 zipped"));
    ASSERT_TRUE(zip);
    // Guards the precondition of the "only an encrypted copy" cases: without this file they would
    // pass merely because nothing is there.
    ASSERT_TRUE(fs::exists(live_->cache().encryptedPath(kPdfId)));
  }

  void TearDown() override {
    // Both sessions are ended while the temporary folder and the fake servers still exist.
    live_->end();
    offline_->end();
  }

  // Each call returns an independent copy, so a test may replace a resolver, the limiter or the
  // cache pointer without touching other requests. The pointers and lambdas refer to the fixture,
  // so the result must not outlive it.
  MediaRouteEnv env(const Context& ctx = Context::background()) {
    MediaRouteEnv e;
    e.ctx = ctx;
    e.cache = &cache_;
    e.liveSession = kLive;
    // Resolves both tokens by comparing them whole; any other token is an error, which the routes
    // turn into a plain 404.
    e.readableFiles = [this](const std::string& token) -> Result<std::shared_ptr<FileSession>> {
      if (token == kLive) return live_;
      if (token == kOffline) return offline_;
      return fail("Локальные вложения аккаунта недоступны");
    };
    // Narrower than readableFiles: the offline token fails here, since fetching needs a session
    // connected to the relay.
    e.liveFiles = [this](const std::string& session) -> Result<std::shared_ptr<FileSession>> {
      if (session == kLive) return live_;
      return fail(errNoFileConnection);
    };
    // The three addresses steer linked pictures: links under the public site's relay path keep
    // their path on the user's relay, links on the catalogue host go to site_, and other accepted
    // links go to the relay in encoded form.
    e.sources.publicSite = kSite;
    e.sources.website = site_.url("");
    e.sources.catalogHost = kCatalogHost;
    e.sources.limiter = &limiter_;
    e.sources.catalog = &catalogClient_;
    return e;
  }

  WebResponse serve(const WebRequest& r) { return serveMediaRoute(r, env()); }

  WebResponse attachment(const std::string& id, const std::string& session = kLive, std::string method = "GET",
                         HttpHeaders headers = {}) {
    // The identifier goes into the path unescaped, so traversal and nested paths reach the route
    // exactly as the test wrote them.
    return serve(makeRequest(std::move(method), "/attachment-preview/" + id, {{"session", session}}, std::move(headers)));
  }
  WebResponse cover(std::string method, const std::string& id, const std::string& body = {}, bool mobile = true) {
    HttpHeaders headers;
    // The header can be left out because a cover POST without it has to be refused with 404, even
    // when the JPEG is good.
    if (mobile) headers.add("X-Mervik-Mobile", "1");
    return serve(makeRequest(std::move(method), "/attachment-preview/" + id, {{"session", kLive}, {"cover", "1"}},
                             std::move(headers), body));
  }
  WebResponse sticker(const std::string& id, const std::string& session = kLive) {
    return serve(makeRequest("GET", "/sticker-preview/" + id,
                             {{"session", session}, {"room", "room-1"}, {"message", "msg 7"}}));
  }
  WebResponse linked(const std::string& url, const std::string& session = kLive, std::string method = "GET",
                     std::string kind = "image") {
    return serve(makeRequest(std::move(method), "/media-preview/" + kind, {{"session", session}, {"url", url}}));
  }

  static std::string relayPath(const std::string& link) {
    // The whole link becomes one path segment. The URL-safe alphabet has no "/" or "+", and
    // padding is left off. The link must be given without its fragment, as the route drops that
    // before encoding.
    return "/chat/files/media/sticker/" + base64Encode(toBytes(link), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  }
  std::size_t relayRequests() const { return relay_.requestCount(); }
  // Counts covers, stickers and linked pictures only; cached attachments live in the session
  // folders. A listing that fails also counts as 0.
  std::size_t cacheEntries() {
    auto files = cache_.files();
    return files ? files->size() : 0;
  }

  // Declared first and so destroyed last: the cache and the sessions, which keep their files below
  // this folder, are gone before it is.
  test::TempDir dir_;
  FakeHttpServer relay_;
  FakeHttpServer site_;
  HttpClient catalogClient_{directClient()};
  MediaCache cache_{dir_.path() / "media-cache"};
  FetchLimiter limiter_{kRelayFetchSlots};
  std::shared_ptr<FileSession> live_;
  std::shared_ptr<FileSession> offline_;
  Bytes png_;
  Bytes video_;
};

// --- Cached attachments ---

TEST_F(MediaRoutesTest, ServesThePlainCopyWithMediaHeaders) {
  // The picture is asked for through both tokens, which shows that history without a connection
  // still serves its own cached copy.
  struct Case {
    const char* id;
    const char* session;
    const char* type;
    const Bytes* content;
  } cases[] = {{kVideoId, kLive, "video/mp4", &video_},
               {kPngId, kLive, "image/png", &png_},
               {kPngId, kOffline, "image/png", &png_}};
  for (const auto& c : cases) {
    const WebResponse r = attachment(c.id, c.session);
    ASSERT_EQ(r.status, 200) << c.id << " " << c.session;
    ASSERT_TRUE(r.file.has_value()) << "a cached copy is streamed from its file";
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    EXPECT_EQ(bodyOf(r), text(*c.content)) << c.id;
  }
}

TEST_F(MediaRoutesTest, AnswersByteRanges) {
  const std::size_t n = video_.size();
  const std::string all = text(video_);
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/5000", all.substr(0, 10)},
      {"bytes=1000-1999", 206, "bytes 1000-1999/5000", all.substr(1000, 1000)},
      {"bytes=-50", 206, "bytes 4950-4999/5000", all.substr(n - 50)},
      {"bytes=4990-", 206, "bytes 4990-4999/5000", all.substr(4990)},
      {"bytes=5000-", 416, "bytes */5000", ""},
  };
  for (const auto& c : cases) {
    const WebResponse r = attachment(kVideoId, kLive, "GET", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(header(r, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(bodyOf(r), c.body) << c.range;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.range;
  }
  // A conditional request for an unchanged copy.
  const WebResponse first = attachment(kVideoId);
  const std::string modified = header(first, "Last-Modified");
  ASSERT_FALSE(modified.empty());
  const WebResponse again = attachment(kVideoId, kLive, "GET", {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_FALSE(again.file.has_value());
}

TEST_F(MediaRoutesTest, RefusesAttachmentsItMustNotServe) {
  fs::path oldPng = offline_->cache().plainPath(kPngId);
  // Only the offline copy is aged, one day past the limit of 30. The live copy of the same picture
  // stays fresh, so the refusal is down to age alone.
  setAge(oldPng, std::chrono::hours(24 * 31));
  struct Case {
    const char* what;
    std::string id;
    std::string session;
    std::string method;
  } cases[] = {
      {"HEAD is not served", kVideoId, kLive, "HEAD"},
      {"POST is not served", kVideoId, kLive, "POST"},
      {"unknown session", kVideoId, "other", "GET"},
      {"no session", kVideoId, "", "GET"},
      {"video only in the live folder", kVideoId, kOffline, "GET"},
      {"a plain copy that is no media", kZipId, kLive, "GET"},
      {"only an encrypted copy", kPdfId, kLive, "GET"},
      {"no copy", kMissingId, kLive, "GET"},
      {"picture older than 30 days", kPngId, kOffline, "GET"},
      {"short identifier", "0123456789abcdef0123456", kLive, "GET"},
      {"long identifier", "0123456789abcdef012345678", kLive, "GET"},
      {"not hexadecimal", "0123456789abcdef0123456g", kLive, "GET"},
      {"traversal", "../live/" + std::string(kVideoId), kLive, "GET"},
      {"traversal to the key", "../../live/.attachment-key", kLive, "GET"},
      {"nested path", std::string(kVideoId) + "/x", kLive, "GET"},
      {"encrypted name", std::string(kPdfId) + ".mrvenc", kLive, "GET"},
      {"empty identifier", "", kLive, "GET"},
  };
  for (const auto& c : cases) {
    const WebResponse r = attachment(c.id, c.session, c.method);
    // Every reason gives the same status and body, so a caller can't tell a bad identifier from an
    // unknown session or a missing file.
    EXPECT_EQ(r.status, 404) << c.what;
    EXPECT_EQ(r.body, kNotFound) << c.what;
    EXPECT_FALSE(r.file.has_value()) << c.what;
  }
  // A traversal in the session parameter reads nothing either.
  EXPECT_EQ(attachment(kVideoId, "../" + std::string(kLive)).status, 404);
}

TEST_F(MediaRoutesTest, UnknownPathsAreNotFound) {
  // The last path carries a valid, cached identifier, so it fails only because the route name has
  // to match as a whole segment and not as a prefix.
  for (const char* path : {"/", "/attachment-preview", "/media-preview", "/sticker-preview", "/other",
                           "/attachment-previewx/0123456789abcdef01234567"}) {
    const WebResponse r = serve(makeRequest("GET", path, {{"session", kLive}}));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, kNotFound) << path;
  }
  // Uses an attachment that is served when a cache is present, so the 404 here comes from the null
  // cache pointer and shows that it is refused instead of dereferenced.
  MediaRouteEnv noCache = env();
  noCache.cache = nullptr;
  EXPECT_EQ(serveMediaRoute(makeRequest("GET", "/attachment-preview/" + std::string(kVideoId), {{"session", kLive}}),
                            noCache)
                .status,
            404);
}

// The routes behind a real listener, as the page reaches them: a seek in a video is a range
// request whose body the listener streams from the cached file.
TEST_F(MediaRoutesTest, ServesRangesOverHttp) {
  // Minimal adapter from the listener to the routes. It keeps its own copy of the environment
  // because env() returns a temporary.
  struct Service final : WebService {
    explicit Service(MediaRouteEnv e) : env(std::move(e)) {}
    // A default screen result lets the request through to handle().
    RequestScreen screen(const WebRequest&) override { return {}; }
    WebResponse handle(WebRequest request) override { return serveMediaRoute(request, env); }
    UpgradeDecision upgrade(const WebRequest&) override {
      UpgradeDecision refused;
      refused.refusal = WebResponse::text(404, kNotFound);
      return refused;
    }
    MediaRouteEnv env;
  } service(env());
  // The listener works on the service by reference, so the service is declared first and outlives
  // it. The port is read only after start() has succeeded.
  WebListener listener(WebListenerOptions{}, service);
  ASSERT_TRUE(listener.start());
  HttpClient client(directClient());
  const std::string base = "http://127.0.0.1:" + std::to_string(listener.port());
  struct Case {
    std::string method;
    std::string target;
    std::string range;
    int status;
    std::string body;
    std::string length;
  } cases[] = {
      {"GET", "/attachment-preview/" + std::string(kVideoId) + "?session=" + kLive, "bytes=4000-4099", 206,
       text(video_).substr(4000, 100), "100"},
      {"GET", "/attachment-preview/" + std::string(kVideoId) + "?session=" + kLive, "", 200, text(video_), "5000"},
      {"GET", "/attachment-preview/" + std::string(kVideoId) + "?session=" + kLive, "bytes=9000-", 416, "", "0"},
      {"GET", "/attachment-preview/%2e%2e%2flive%2f" + std::string(kVideoId) + "?session=" + kLive, "", 404, kNotFound,
       "19"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = base + c.target;
    // An empty string stands for no Range header at all, which is a different request from one
    // with an empty header.
    if (!c.range.empty()) r.headers.add("Range", c.range);
    auto res = client.send(Context::background(), std::move(r));
    ASSERT_TRUE(res) << c.target << ": " << res.error().text();
    EXPECT_EQ(res->status, c.status) << c.target << " " << c.range;
    EXPECT_EQ(res->text(), c.body) << c.target << " " << c.range;
    EXPECT_EQ(res->headers.get("Content-Length").value_or(""), c.length) << c.target << " " << c.range;
  }
  // Stops serving before the client, the listener and the service go out of scope.
  listener.stop();
}

// --- Video covers ---

TEST_F(MediaRoutesTest, StoresAndServesAVideoCover) {
  auto jpeg = test::makeJpeg({.width = 64, .height = 36});
  ASSERT_TRUE(jpeg);
  const std::string coverBytes = text(*jpeg);

  // Proves that the video has no cover yet, so the later 200 can only come from the POST. Refusals
  // carry no-store too, or a page could keep believing there is no cover.
  const WebResponse before = cover("HEAD", kVideoId);
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(header(before, "Cache-Control"), "no-store");
  EXPECT_EQ(header(before, "X-Content-Type-Options"), "nosniff");

  const WebResponse posted = cover("POST", kVideoId, coverBytes);
  EXPECT_EQ(posted.status, 204);
  EXPECT_EQ(header(posted, "Cache-Control"), "no-store");

  for (const char* method : {"GET", "HEAD"}) {
    const WebResponse r = cover(method, kVideoId);
    ASSERT_EQ(r.status, 200) << method;
    EXPECT_EQ(header(r, "Content-Type"), "image/jpeg");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    // Covers are answered from memory, hence r.body and not bodyOf. At this level a HEAD answer
    // still holds the bytes.
    EXPECT_EQ(r.body, coverBytes) << method;
  }
  // The cover lives in the media cache, per attachment folder: the offline folder has none.
  EXPECT_EQ(cacheEntries(), 1u);
}

TEST_F(MediaRoutesTest, RefusesBadCoversWithoutWritingAnything) {
  auto good = test::makeJpeg({.width = 32, .height = 32});
  // One pixel over the side limit of 4096, with a tiny area, so only the width can be the reason
  // for the refusal.
  auto wide = test::makeJpeg({.width = 4097, .height = 1});
  // Both sides are within 4096, but 2048 * 1025 = 2099200 exceeds the area limit of 2097152 (2048
  // * 1024). Low quality and a solid pattern keep the file small, so the byte limit doesn't get in
  // the way.
  auto large = test::makeJpeg({.width = 2048, .height = 1025, .quality = 10, .pattern = test::JpegPattern::Solid});
  auto widest = test::makeJpeg({.width = 4096, .height = 1});
  ASSERT_TRUE(good && wide && large && widest);
  // Drops the last quarter of the file. The JPEG still starts correctly, so checking the signature
  // or the dimensions alone would not be enough to refuse it.
  Bytes cut(good->begin(), good->end() - static_cast<std::ptrdiff_t>(good->size() / 4));
  struct Case {
    const char* what;
    std::string id;
    std::string body;
    bool mobile;
    int status;
  } cases[] = {
      {"no mobile header", kVideoId, text(*good), false, 404},
      {"not a JPEG", kVideoId, text(png_), true, 400},
      {"empty body", kVideoId, "", true, 400},
      {"4097 pixels wide", kVideoId, text(*wide), true, 400},
      {"area above 2097152", kVideoId, text(*large), true, 400},
      {"cut short", kVideoId, text(cut), true, 400},
      {"over 512 KiB", kVideoId, text(*good) + std::string(524288, '\0'), true, 400},
      {"attachment is a picture", kPngId, text(*good), true, 404},
      {"attachment only encrypted", kPdfId, text(*good), true, 404},
      {"no attachment", kMissingId, text(*good), true, 404},
      {"bad identifier", "../" + std::string(kVideoId), text(*good), true, 404},
  };
  for (const auto& c : cases) {
    const WebResponse r = cover("POST", c.id, c.body, c.mobile);
    EXPECT_EQ(r.status, c.status) << c.what;
    // 400 with the message means the picture was at fault; 404 means the request or its attachment
    // was. The message is part of what the page receives, so it is compared exactly.
    EXPECT_EQ(r.body, c.status == 400 ? "Некорректное превью видео" : kNotFound) << c.what;
    // Checked inside the loop so that a stray write is reported with the case that caused it.
    EXPECT_EQ(cacheEntries(), 0u) << c.what;
  }
  EXPECT_EQ(cover("GET", kVideoId).status, 404);
  // 4096 pixels is still a side the route takes.
  EXPECT_EQ(cover("POST", kVideoId, text(*widest)).status, 204);
  // By now a cover exists and the body, header and identifier are all good, so the method alone
  // decides.
  EXPECT_EQ(cover("PUT", kVideoId, text(*good)).status, 404);
}

TEST_F(MediaRoutesTest, AnOldCoverIsDeleted) {
  auto jpeg = test::makeJpeg();
  ASSERT_TRUE(jpeg);
  ASSERT_EQ(cover("POST", kVideoId, text(*jpeg)).status, 204);
  auto entries = cache_.files();
  ASSERT_TRUE(entries && entries->size() == 1);
  // The entry's key is its file name inside the cache folder. The extra minute puts the age
  // clearly past 30 days, so the test doesn't hang on the boundary second.
  setAge(cache_.dir() / entries->front().key, std::chrono::hours(24 * 30) + 1min);
  EXPECT_EQ(cover("GET", kVideoId).status, 404);
  // The expired file has to be gone, not just hidden from the answer.
  EXPECT_EQ(cacheEntries(), 0u);
}

// --- Sticker pictures ---

TEST_F(MediaRoutesTest, FetchesAStickerOnceAndKeepsIt) {
  const std::string path = "/chat/files/stickers/" + std::string(kStickerId);
  // Exactly the size limit, which is still accepted; the next test uses one byte more. The
  // declared type is wrong on purpose.
  relay_.on("GET", path, FakeHttpReply::text(200, text(gifOfSize(kStickerImageMaxBytes)), "text/html"));
  for (int i = 0; i < 2; ++i) {
    const WebResponse r = sticker(kStickerId);
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(header(r, "Content-Type"), "image/gif") << "typed by its bytes, not by the declaration";
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(r.body.size(), kStickerImageMaxBytes);
  }
  auto requests = relay_.requests();
  ASSERT_EQ(requests.size(), 1u) << "the second answer comes from the cache";
  EXPECT_EQ(requests[0].path, path);
  // Room and message are passed on, but the local session token is not. The space must arrive as
  // %20.
  EXPECT_EQ(requests[0].query, "room=room-1&message=msg%207");
  // The file key travels in a header and so stays out of the URL.
  EXPECT_EQ(requests[0].headers.get("X-Mervik-Transfer").value_or(""), kFileKey);
  EXPECT_EQ(cacheEntries(), 1u);
}

TEST_F(MediaRoutesTest, RefusesStickersItMustNotKeep) {
  const std::string big = "eeeeeeeeeeeeeeeeeeeeeeee";
  const std::string html = "ffffffffffffffffffffffff";
  const std::string gone = "999999999999999999999999";
  // One byte over the limit of 30720, with a valid GIF signature, so only the size can cause the
  // refusal.
  relay_.on("GET", "/chat/files/stickers/" + big, FakeHttpReply::text(200, text(gifOfSize(kStickerImageMaxBytes + 1))));
  relay_.on("GET", "/chat/files/stickers/" + html, FakeHttpReply::text(200, "<html>not a picture</html>", "image/png"));
  relay_.on("GET", "/chat/files/stickers/" + gone, FakeHttpReply::text(404, "gone"));
  struct Case {
    const char* what;
    std::string id;
    std::string session;
  } cases[] = {
      {"30721 bytes", big, kLive},
      {"not a picture", html, kLive},
      {"gone from the buffer", gone, kLive},
      {"offline history session", big, kOffline},
      {"unknown session", big, "other"},
      {"short identifier", "ddd", kLive},
      {"traversal", "../" + std::string(kStickerId), kLive},
      {"query in the identifier", std::string(kStickerId) + "?x=1", kLive},
  };
  for (const auto& c : cases) {
    const WebResponse r = sticker(c.id, c.session);
    EXPECT_EQ(r.status, 404) << c.what;
    EXPECT_EQ(r.body, kNotFound) << c.what;
  }
  EXPECT_EQ(cacheEntries(), 0u);
  // The oversized, the HTML and the missing sticker are each fetched once; the other five cases
  // must fail before any connection is made.
  EXPECT_EQ(relayRequests(), 3u) << "only the three well-formed live requests reach the buffer";
  EXPECT_EQ(serve(makeRequest("HEAD", "/sticker-preview/" + big, {{"session", kLive}})).status, 404);
}

// --- Linked pictures ---

TEST_F(MediaRoutesTest, RelaysALinkedPictureThroughTheUsersServer) {
  const std::string link = "https://pictures.example/a/cat.png?size=2";
  relay_.on("GET", relayPath(link), FakeHttpReply::text(200, text(png_), "application/octet-stream"));
  for (int i = 0; i < 2; ++i) {
    // The fragment is added here but not in the relay path registered above, so an answer of 200
    // already shows that it was removed before encoding.
    const WebResponse r = linked(link + "#part");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, text(png_));
    EXPECT_EQ(header(r, "Content-Type"), "image/png");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    // The bytes come from an arbitrary site but are served from the local origin, so the policy
    // stops them from loading or running anything if opened as a document.
    EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_FALSE(r.headers.has("Content-Disposition"));
  }
  // The fragment is not part of the link, so both requests name one entry fetched once.
  auto requests = relay_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.get("X-Mervik-Transfer").value_or(""), kFileKey);
  EXPECT_EQ(cacheEntries(), 1u);

  const WebResponse head = linked(link, kLive, "HEAD");
  EXPECT_EQ(head.status, 200);
  // 0-7 is inclusive, so 8 bytes are expected. Linked pictures are answered from memory, and
  // ranges have to work there as they do for cached files.
  const WebResponse part = serve(makeRequest("GET", "/media-preview/image", {{"session", kLive}, {"url", link}},
                                             {{"Range", "bytes=0-7"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, text(png_).substr(0, 8));
}

TEST_F(MediaRoutesTest, ALinkIntoTheSiteRelayKeepsItsPath) {
  const std::string encoded = base64Encode(toBytes("https://x.example/p.png"), Base64Alphabet::UrlSafe,
                                           Base64Padding::Unpadded);
  // Such a link already points into a relay, so "/ws/files/" on the public site maps to
  // "/chat/files/" on the user's server. Without that rule the whole link would be encoded a
  // second time.
  const std::string link = std::string(kSite) + "/ws/files/media/preview/" + encoded;
  relay_.on("GET", "/chat/files/media/preview/" + encoded, FakeHttpReply::text(200, text(png_)));
  EXPECT_EQ(linked(link).status, 200);
  ASSERT_EQ(relayRequests(), 1u);
  EXPECT_EQ(relay_.requests()[0].path, "/chat/files/media/preview/" + encoded);
}

TEST_F(MediaRoutesTest, SvgIsOfferedOnlyAsADownload) {
  const std::string link = "https://pictures.example/logo.svg";
  // Declared as PNG, so only a look at the content reveals the SVG. SVG can carry script, which is
  // why it gets the attachment disposition where other pictures don't.
  relay_.on("GET", relayPath(link),
            FakeHttpReply::text(200, "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>",
                                "image/png"));
  const WebResponse r = linked(link);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(header(r, "Content-Disposition"), "attachment");
  EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'none'; sandbox");
}

TEST_F(MediaRoutesTest, RefusesLinksWithoutAnyNetworkTraffic) {
  const std::string ok = "https://pictures.example/cat.png";
  struct Case {
    const char* what;
    std::string url;
    std::string session;
    std::string method;
    std::string kind;
  } cases[] = {
      {"port 8443", "https://pictures.example:8443/cat.png", kLive, "GET", "image"},
      {"http on 443", "http://pictures.example:443/cat.png", kLive, "GET", "image"},
      {"user information", "https://user:pw@pictures.example/cat.png", kLive, "GET", "image"},
      {"longer than 12000", "https://pictures.example/" + std::string(12000, 'a'), kLive, "GET", "image"},
      {"ftp", "ftp://pictures.example/cat.png", kLive, "GET", "image"},
      {"file", "file:///etc/passwd", kLive, "GET", "image"},
      {"relative", "/etc/passwd", kLive, "GET", "image"},
      {"no host", "https:///cat.png", kLive, "GET", "image"},
      {"empty", "", kLive, "GET", "image"},
      {"not the latest session", ok, "older", "GET", "image"},
      {"offline session", ok, kOffline, "GET", "image"},
      {"kind video", ok, kLive, "GET", "video"},
      {"kind traversal", ok, kLive, "GET", "../image"},
      {"POST", ok, kLive, "POST", "image"},
  };
  for (const auto& c : cases) {
    const WebResponse r = linked(c.url, c.session, c.method, c.kind);
    EXPECT_EQ(r.status, 404) << c.what;
    EXPECT_EQ(r.body, kNotFound) << c.what;
    EXPECT_EQ(header(r, "Cache-Control"), "no-store") << c.what;
  }
  // The answers alone could also come from a failed fetch; the zero counts show that each link was
  // refused before one was tried.
  EXPECT_EQ(relayRequests(), 0u);
  EXPECT_EQ(site_.requestCount(), 0u);
  // Accepted at the limit: 12000 characters.
  const std::string longest = "https://pictures.example/" + std::string(12000 - 25, 'a');
  ASSERT_EQ(longest.size(), 12000u);
  relay_.on("GET", relayPath(longest), FakeHttpReply::text(200, text(png_)));
  EXPECT_EQ(linked(longest).status, 200);
}

TEST_F(MediaRoutesTest, RefusesRelayAnswersItCannotUse) {
  struct Case {
    const char* what;
    FakeHttpReply reply;
  } cases[] = {
      {"not a picture", FakeHttpReply::text(200, "<html><body>hello</body></html>", "image/png")},
      {"empty", FakeHttpReply::text(200, "", "image/png")},
      {"not found", FakeHttpReply::text(404, text(png_), "image/png")},
      {"no content", FakeHttpReply::text(203, text(png_), "image/png")},
      {"over 30 MiB", FakeHttpReply::text(200, text(png_) + std::string(kLinkedMediaMaxBytes, '\0'), "image/png")},
      {"redirect", [] {
         FakeHttpReply r = FakeHttpReply::text(302, "");
         r.headers.add("Location", "http://127.0.0.1:1/");
         return r;
       }()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new link for each case keeps an earlier case's entry or running download from influencing
    // the next.
    const std::string link = "https://pictures.example/bad-" + std::to_string(n++) + ".png";
    relay_.on("GET", relayPath(link), c.reply);
    const WebResponse r = linked(link);
    EXPECT_EQ(r.status, 404) << c.what;
    EXPECT_EQ(r.body, kNotFound) << c.what;
    EXPECT_EQ(cacheEntries(), 0u) << c.what;
  }
}

TEST_F(MediaRoutesTest, AnUncacheableAnswerIsShownButNotKept) {
  // Covers a quoted value, spaces around the equals sign, other letter case and a directive that
  // isn't first in the list, all of which must count as "don't keep".
  const char* controls[] = {"max-age=0", "public, MAX-AGE = \"0\"", "no-store", "private, No-Cache"};
  int n = 0;
  for (const char* control : controls) {
    const std::string link = "https://pictures.example/fresh-" + std::to_string(n++) + ".png";
    FakeHttpReply reply = FakeHttpReply::text(200, text(png_), "image/png");
    reply.headers.add("Cache-Control", control);
    relay_.on("GET", relayPath(link), reply);
    EXPECT_EQ(linked(link).status, 200) << control;
    EXPECT_EQ(linked(link).status, 200) << control;
    EXPECT_EQ(cacheEntries(), 0u) << control;
  }
  // Four header values with two requests each make 8 fetches; a kept entry would have lowered the
  // count.
  EXPECT_EQ(relayRequests(), 8u) << "every request fetched again";
  // A positive max-age is kept.
  FakeHttpReply kept = FakeHttpReply::text(200, text(png_), "image/png");
  kept.headers.add("Cache-Control", "max-age=60");
  relay_.on("GET", relayPath("https://pictures.example/kept.png"), kept);
  EXPECT_EQ(linked("https://pictures.example/kept.png").status, 200);
  EXPECT_EQ(cacheEntries(), 1u);
}

TEST_F(MediaRoutesTest, WithoutALiveFileSessionOnlyTheCatalogueIsReached) {
  MediaRouteEnv e = env();
  // The token still equals liveSession, so the refusal comes from the missing file connection and
  // not from a stale session.
  e.liveFiles = [](const std::string&) -> Result<std::shared_ptr<FileSession>> { return fail(errNoFileConnection); };
  const WebResponse r =
      serveMediaRoute(makeRequest("GET", "/media-preview/image", {{"session", kLive}, {"url", "https://p.example/a.png"}}), e);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(relayRequests(), 0u);
}

TEST_F(MediaRoutesTest, CatalogueStickersComeFromTheWebSite) {
  // The explicit length of 16 keeps the NUL bytes of the RIFF size field: 4 for "RIFF", 4 for the
  // size, 4 for "WEBP" and 4 for "VP8 ".
  Bytes webp = toBytes(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16));
  webp.resize(200, 1);
  // Catalogue links are rewritten by folder while the file name stays: "/thumbs/" becomes
  // "catalog-thumbnails" and "/files/" becomes "catalog-stickers", both under "/ws/files/" on the
  // web site.
  site_.on("GET", "/ws/files/catalog-thumbnails/sticker-cat-v1.webp", FakeHttpReply::text(200, text(webp), "text/plain"));
  site_.on("GET", "/ws/files/catalog-stickers/sticker-cat-v2.apng", FakeHttpReply::text(200, text(png_)));
  const WebResponse thumb = linked("https://catalog.example/thumbs/sticker-cat-v1.webp");
  ASSERT_EQ(thumb.status, 200);
  EXPECT_EQ(header(thumb, "Content-Type"), "image/webp");
  const WebResponse file = linked("https://catalog.example/files/sticker-cat-v2.apng");
  ASSERT_EQ(file.status, 200);
  // The name ends in .apng, yet the type follows the bytes, and those have a PNG signature.
  EXPECT_EQ(header(file, "Content-Type"), "image/png");
  auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.get("Accept").value_or(""), "image/*");
  EXPECT_EQ(relayRequests(), 0u) << "catalogue links never go through the user's server";
}

TEST_F(MediaRoutesTest, TwoRequestsAtOnceShareOneFetch) {
  const std::string link = "https://pictures.example/shared.png";
  Gate gate;
  relay_.on("GET", relayPath(link), [&](const RecordedRequest&) {
    gate.wait();
    return FakeHttpReply::text(200, text(png_));
  });
  auto first = std::async(std::launch::async, [&] { return linked(link); });
  // The second call starts only once the first one's fetch has reached the relay and is held
  // there. If this assertion ends the test, the futures' destructors wait for their calls, which
  // the gate's time limit keeps finite.
  ASSERT_TRUE(relay_.waitForRequests(1, kPatience));
  auto second = std::async(std::launch::async, [&] { return linked(link); });
  // The second request finds the first one's download running, so it cannot be answered before
  // the relay is: its answer is not ready until the gate opens.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  gate.release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // A second download would make this 2.
  EXPECT_EQ(relayRequests(), 1u);
}

TEST_F(MediaRoutesTest, ClearingDuringAFetchKeepsTheAnswerButWritesNothing) {
  const std::string link = "https://pictures.example/cleared.png";
  Gate gate;
  relay_.on("GET", relayPath(link), [&](const RecordedRequest&) {
    gate.wait();
    return FakeHttpReply::text(200, text(png_));
  });
  auto request = std::async(std::launch::async, [&] { return linked(link); });
  // Makes sure the fetch is under way before the cache is cleared; clearing earlier would only
  // test an ordinary request.
  ASSERT_TRUE(relay_.waitForRequests(1, kPatience));
  ASSERT_TRUE(cache_.clear());
  gate.release();
  const WebResponse r = request.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, text(png_));
  // The download began before the clear, so storing its result afterwards would bring back data
  // the user had just removed.
  EXPECT_EQ(cacheEntries(), 0u);
}

TEST_F(MediaRoutesTest, AFetchWaitsForALimiterSlotAndGivesUpWithItsRequest) {
  FetchLimiter one(1);
  // Takes the only slot and keeps it to the end of the test, since a slot is given back when it is
  // destroyed. The limiter is declared first, so it outlives the slot.
  auto held = one.acquire(Context::background());
  ASSERT_TRUE(held);
  const std::string link = "https://pictures.example/limited.png";
  relay_.on("GET", relayPath(link), FakeHttpReply::text(200, text(png_)));
  const Context ctx = Context::background().withCancel();
  // The environment holds a copy of the context, and cancelling the original still reaches it.
  MediaRouteEnv e = env(ctx);
  e.sources.limiter = &one;
  auto request = std::async(std::launch::async, [&] {
    return serveMediaRoute(makeRequest("GET", "/media-preview/image", {{"session", kLive}, {"url", link}}), e);
  });
  // Holds however far the other thread has got, since no slot can free up. The cancellation that
  // follows may likewise come before or during the wait and leads to the same answer.
  EXPECT_EQ(request.wait_for(0s), std::future_status::timeout);
  ctx.cancel();
  EXPECT_EQ(request.get().status, 404);
  EXPECT_EQ(relayRequests(), 0u);
  // Just the slot held by the test: the abandoned request neither took one nor gave back one it
  // never had.
  EXPECT_EQ(one.inUse(), 1u);
}

// --- The fetch limiter ---

TEST(FetchLimiterTest, HoldsTheSeventhFetchUntilASlotFrees) {
  FetchLimiter limiter(kRelayFetchSlots);
  std::vector<FetchLimiter::Slot> slots;
  for (std::size_t i = 0; i < kRelayFetchSlots; ++i) {
    auto slot = limiter.acquire(Context::background());
    ASSERT_TRUE(slot);
    // Moving the slot into the vector keeps it taken; letting it go out of scope here would free
    // it on each turn of the loop.
    slots.push_back(std::move(*slot));
  }
  // A literal 6 rather than the constant, so changing the number of slots has to be a conscious
  // decision.
  EXPECT_EQ(limiter.inUse(), 6u);

  // Abandoned: the seventh gives up with its request's cancellation.
  const Context abandoned = Context::background().withCancel();
  auto gaveUp = std::async(std::launch::async, [&] { return limiter.acquire(abandoned); });
  abandoned.cancel();
  auto refused = gaveUp.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), errCanceled)) << refused.error().text();

  // Waiting: it gets the slot the moment one is given back.
  auto waiting = std::async(std::launch::async, [&] { return limiter.acquire(Context::background().withTimeout(kPatience)); });
  // Destroying the last slot is what gives it back.
  slots.pop_back();
  auto granted = waiting.get();
  EXPECT_TRUE(granted);
  // Five slots remain in the vector and the sixth is the one just granted, which the result still
  // holds.
  EXPECT_EQ(limiter.inUse(), 6u);
  // Requests can only share one limit if each call returns the same object.
  EXPECT_EQ(&relayFetchLimiter(), &relayFetchLimiter());
}

}  // namespace
}  // namespace mervik
