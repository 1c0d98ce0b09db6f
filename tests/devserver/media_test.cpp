// The devserver's media against a loopback site of the test's own: the linked-media relay of the
// file buffer, the sticker catalogue of the site, link previews of messages, the attachment
// flags of "state", and the demo's attachments.

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/attachment/image_check.hpp"
#include "core/attachment/voice_check.hpp"
#include "devserver/demo/media_samples.hpp"
#include "devserver/files/media_relay.hpp"
#include "devserver/site/sticker_catalog.hpp"
#include "devserver_fixture.hpp"
#include "util/base64.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"
#include "util/media_type.hpp"

namespace mervik::test {
namespace {

// A small web site on a loopback port: fixed answers by path, and a count of requests per path.
class LoopbackSite final : public WebService {
 public:
  // The answer for one path. Tests fill it by position, as in {200, "image/png", png_, {}, true},
  // so the order of the fields must stay. An empty type sends no Content-Type from here.
  struct Page {
    int status = 200;
    std::string type;
    std::string body;
    HttpHeaders headers;
    bool held = false;  // answered only after release()
  };

  LoopbackSite() : listener_(options(), *this) {
    auto started = listener_.start();
    // Not an ASSERT, since that returns from the function in a way a constructor does not allow.
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
  }
  // Stops the listener while the lock, the maps and this object's handle() still exist, as
  // requests may be running until then.
  ~LoopbackSite() override { listener_.stop(); }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::uint16_t port() const { return listener_.port(); }
  // Takes the lock because tests add pages while the listener is already answering.
  void set(const std::string& path, Page page) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(page);
  }
  // Looks the path up without adding an entry; a path nobody asked for has 0 hits.
  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int totalHits() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [path, count] : hits_) n += count;
    return n;
  }

  // Waits until `n` requests for held pages are waiting.
  bool waitHeld(int n) {
    // held_ is never counted down, so n is the total since the site was made and includes requests
    // whose client has since given up. False means the total was not reached within kPatience.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    // Stays set, so a held page requested afterwards is answered at once.
    released_ = true;
    cv_.notify_all();
  }

  RequestScreen screen(const WebRequest&) override { return {}; }
  WebResponse handle(WebRequest request) override {
    std::unique_lock lock(mu_);
    // Counted before the lookup, so a request that ends in 404 counts too. The path comes without
    // its query: "/slow.png?0" and "/slow.png?1" are the same page here.
    ++hits_[request.path];
    auto it = pages_.find(request.path);
    if (it == pages_.end()) return WebResponse::text(404, "nothing here\n");
    if (it->second.held) {
      ++held_;
      // Wakes waitHeld(), which shares the condition variable with release().
      cv_.notify_all();
      // Waiting gives up the lock, so other requests and the counters go on meanwhile. The
      // iterator stays valid because adding to a std::map moves no entries. After kPatience the
      // page is answered even without release(), so a failed test does not hang.
      cv_.wait_for(lock, kPatience, [&] { return released_; });
    }
    WebResponse r;
    r.status = it->second.status;
    r.headers = it->second.headers;
    if (!it->second.type.empty()) r.headers.set("Content-Type", it->second.type);
    r.body = it->second.body;
    return r;
  }
  UpgradeDecision upgrade(const WebRequest&) override {
    UpgradeDecision d;
    d.refusal = WebResponse::text(404, "no\n");
    return d;
  }

 private:
  static WebListenerOptions options() {
    // A held page blocks its handler, so there must be more workers than requests held at one
    // time; the busy test holds three.
    WebListenerOptions o;
    o.ioThreads = 1;
    o.workerThreads = 4;
    return o;
  }
  // Guards the counters, the flag and both maps; mutable so that the const counters can take it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  std::map<std::string, Page> pages_;
  std::map<std::string, int> hits_;
  // Declared last, so that the state its handler uses is built before it.
  WebListener listener_;
};

// Encodes a link as relay addresses do, so tests can write an address out without calling
// mediaRelayAddress.
std::string b64url(std::string_view s) { return base64Encode(asBytes(s), Base64Alphabet::UrlSafe, Base64Padding::Unpadded); }

// Two befriended accounts, both connected to the chat, with a direct chat between them and a
// loopback site. The fixture is made anew for each test, so the site's hit counts start at zero.
class MediaTest : public DevServerFixture {
 protected:
  void SetUp() override {
    // Must come first: the accounts and connections below need the server it brings up.
    DevServerFixture::SetUp();
    a_ = account("a@example.org", "Анна");
    b_ = account("b@example.org", "Борис");
    befriend(a_, b_);
    ca_ = chat(a_);
    cb_ = chat(b_);
    stateA_ = ca_->state();
    keyA_ = str(stateA_, "fileKey");
    ca_->send({{"type", "openDirect"}, {"to", b_.memberId}});
    // Waits for the state that already names the new direct chat, since another state may arrive
    // before it.
    dm_ = str(ca_->state([](const json::object& s) { return str(s, "chatRoom").starts_with("dm-"); }), "chatRoom");
    // expect() uses up the event it returns, so this opening history is taken here and cannot be
    // mistaken for a later one.
    ca_->expect("history");

    png_ = devserver::samplePng(64, 48, {10, 20, 200}, {250, 180, 40});
    HttpHeaders cache{{"Cache-Control", "max-age=60"}};
    site_.set("/pic.png", {200, "image/png", png_, cache});
    // Points at a page that exists, so a followed redirect would show up as a hit on /pic.png.
    site_.set("/moved", {302, "text/plain", "moved", HttpHeaders{{"Location", "/pic.png"}}});
    site_.set("/page.html", {200, "text/html; charset=utf-8",
                             "<html><head><title>Резерв</title><meta property=\"og:title\" content=\"Летний турнир\">"
                             "<meta property=\"og:site_name\" content=\"Клуб\"><meta property=\"og:image\" content=\"/pic.png\">"
                             "</head><body>текст</body></html>",
                             {}});
  }

  // Asks the relay over HTTP. The link is encoded but the kind goes in as it is, which lets tests
  // send an unknown one, and an empty key still sends the header.
  HttpResult relay(const std::string& kind, const std::string& link, const std::string& key, const std::string& method = "GET") {
    return http().send(method, "/ws/files/media/" + kind + "/" + b64url(link), {}, HttpHeaders{{"X-Mervik-Transfer", key}});
  }
  // A message from Анна in the direct chat; its id.
  std::string say(const std::string& text) {
    ca_->send({{"type", "message"}, {"room", dm_}, {"text", text}});
    // The sender gets its own message back, and only there learns its id. It is recognised by its
    // text, so texts within a test must differ. Without an answer the id is empty.
    auto e = ca_->expect("message", [&](const json::object& m) { return str(m.at("message").as_object(), "text") == text; });
    return e.contains("message") ? str(e.at("message").as_object(), "id") : std::string();
  }
  json::object previewOf(ChatClient& c, const std::string& messageId) {
    // Takes the next preview of this message off the connection, so a second call waits for a
    // newer one. If none comes the result is an empty object, so tests check some field that must
    // be present.
    auto e = c.expect("messagePreview", [&](const json::object& p) { return str(p, "messageId") == messageId; });
    EXPECT_EQ(str(e, "room"), dm_);
    return e.contains("preview") ? e.at("preview").as_object() : json::object{};
  }

  LoopbackSite site_;
  std::string png_;
  Account a_;
  Account b_;
  std::unique_ptr<ChatClient> ca_;
  std::unique_ptr<ChatClient> cb_;
  json::object stateA_;
  // The key from the account's state that file and relay requests carry in X-Mervik-Transfer.
  std::string keyA_;
  std::string dm_;
};

TEST_F(MediaTest, StateOffersImagesVideosVideoNotesDocumentsAndVoice) {
  EXPECT_EQ(stateA_.at("attachmentModes"), json::value(true));
  EXPECT_EQ(stateA_.at("voiceAttachments"), json::value(true));
  EXPECT_EQ(keyA_.size(), 43u);
}

TEST_F(MediaTest, TheRelayAnswersALoopbackImageWithItsTypeAndCacheControl) {
  for (const std::string kind : {"preview", "sticker"}) {
    // The fragment must be dropped before the fetch, as the site knows the page by its plain path.
    auto r = relay(kind, site_.origin() + "/pic.png#part", keyA_);
    ASSERT_EQ(r.status, 200) << kind << ": " << r.body;
    EXPECT_EQ(r.body, png_);
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "image/png");
    EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "max-age=60");
  }
  // One fetch per request: the relay passes max-age on but does not answer the second request from
  // a copy.
  EXPECT_EQ(site_.hits("/pic.png"), 2);
}

TEST_F(MediaTest, TheRelayRefusesWhatItMustNotFetch) {
  const std::string up = site_.origin();
  const std::string port = std::to_string(site_.port());
  struct Case {
    std::string kind, link, key;
    int status;
  };
  // The status tells the cause: 401 for a missing or unknown key, 404 for an unknown kind, 400 for
  // what is no acceptable web link, 403 for a host that is not literal loopback, and 502 when the
  // site itself gives no usable answer.
  const std::vector<Case> cases = {
      {"preview", up + "/pic.png", "", 401},
      {"preview", up + "/pic.png", "not-a-key", 401},
      {"other", up + "/pic.png", keyA_, 404},
      {"preview", "ftp://127.0.0.1:" + port + "/pic.png", keyA_, 400},
      {"preview", "http://localhost:" + port + "/pic.png", keyA_, 403},
      {"preview", "http://10.255.255.1/pic.png", keyA_, 403},
      {"sticker", "https://example.org/pic.png", keyA_, 403},
      {"preview", "http://[::ffff:192.168.0.1]:" + port + "/pic.png", keyA_, 403},
      {"preview", "http://user@127.0.0.1:" + port + "/pic.png", keyA_, 400},
      {"preview", up + "/missing.png", keyA_, 502},
      {"preview", up + "/moved", keyA_, 502},  // redirects are not followed
  };
  for (const auto& c : cases) EXPECT_EQ(relay(c.kind, c.link, c.key).status, c.status) << c.kind << " " << c.link;
  // Holds for the redirect too, whose target is this page.
  EXPECT_EQ(site_.hits("/pic.png"), 0);
  // A single base64 character carries six bits, less than one byte, so it decodes to no link.
  EXPECT_EQ(http().send("GET", "/ws/files/media/preview/a", {}, HttpHeaders{{"X-Mervik-Transfer", keyA_}}).status, 400);
  EXPECT_EQ(relay("preview", up + "/pic.png", keyA_, "POST").status, 405);
}

TEST_F(MediaTest, TheRelayStopsAtItsSizeLimit) {
  // Begins with a real PNG and is filled up to one byte over the limit, so that size is the only
  // reason to refuse it. The page after it ends exactly at the limit and must pass whole.
  site_.set("/huge.png", {200, "image/png", png_ + std::string(devserver::kMaxRelayedBytes + 1 - png_.size(), 'x'), {}});
  EXPECT_EQ(relay("preview", site_.origin() + "/huge.png", keyA_).status, 413);
  site_.set("/fits.png", {200, "image/png", png_ + std::string(devserver::kMaxRelayedBytes - png_.size(), 'x'), {}});
  auto fits = relay("preview", site_.origin() + "/fits.png", keyA_);
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body.size(), devserver::kMaxRelayedBytes);
}

TEST_F(MediaTest, TheRelayAnswersBusyRatherThanTieUpEveryWorker) {
  site_.set("/slow.png", {200, "image/png", png_, {}, true});
  // Must equal the number of fetches the relay runs at one time, since the next request is
  // expected to be refused.
  constexpr int kSlots = 3;
  // Sized before the threads start; each writes its own element, so no lock is needed.
  std::vector<int> statuses(kSlots, 0);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kSlots; ++i) {
    waiting.emplace_back([&, i] {
      // Each thread uses its own client, while the main thread goes on using http().
      Http own(server().origin());
      statuses[static_cast<std::size_t>(i)] =
          own.send("GET", "/ws/files/media/preview/" + b64url(site_.origin() + "/slow.png?" + std::to_string(i)), {},
                   HttpHeaders{{"X-Mervik-Transfer", keyA_}})
              .status;
    });
  }
  // Kept for later instead of asserted here: a fatal failure would return with threads still
  // joinable, and destroying those ends the whole program.
  const bool allHeld = site_.waitHeld(kSlots);
  auto busy = relay("preview", site_.origin() + "/pic.png", keyA_);
  // The rest of the server still answers meanwhile.
  const int listing = http().send("GET", "/ws/files/", {}, HttpHeaders{{"X-Mervik-Transfer", keyA_}}).status;
  // Has to come before the joins, as the threads wait for the held answers.
  site_.release();
  for (auto& t : waiting) t.join();
  ASSERT_TRUE(allHeld);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.get("Retry-After").value_or(""), "1");
  EXPECT_EQ(listing, 200);
  EXPECT_EQ(statuses, std::vector<int>(kSlots, 200));
  // The busy answer was given without contacting the site.
  EXPECT_EQ(site_.hits("/pic.png"), 0);
  // Slots come back once the fetches end.
  EXPECT_EQ(relay("preview", site_.origin() + "/pic.png", keyA_).status, 200);
}

TEST_F(MediaTest, AFetchEndsAtItsTimeLimitAndWithTheServer) {
  site_.set("/never.png", {200, "image/png", png_, {}, true});
  // A fetcher of the test's own, so shutting it down leaves the server's relay alone.
  devserver::LoopbackFetcher fetcher;
  auto late = fetcher.get(site_.origin() + "/never.png", 1024 * 1024, 200ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is(errHttpTimeout)) << late.error().text();
  // A fetch under way ends when the fetcher shuts down, and none starts after.
  std::optional<Result<devserver::FetchedResource>> cut;
  // The thread writes the result and the test reads it only after join(), so the two never touch
  // it together. The 60 s limit is long enough that the timeout cannot be what ends this fetch.
  std::thread running([&] { cut = fetcher.get(site_.origin() + "/never.png", 1024 * 1024, 60s); });
  // Two, because the timed-out request above was counted as held as well. Shutting down before
  // this could end the fetch before it reached the site.
  const bool started = site_.waitHeld(2);
  fetcher.shutdown();
  running.join();
  // Only after the join, so the fetch was ended by shutdown() and not by an answer.
  site_.release();
  ASSERT_TRUE(started);
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(cut->has_value());
  EXPECT_FALSE(fetcher.get(site_.origin() + "/pic.png", 1024 * 1024, 1s).has_value());
  EXPECT_EQ(site_.hits("/pic.png"), 0);
}

TEST_F(MediaTest, TheRelayServesTheDevserversOwnCatalogueWithoutTheNetwork) {
  const std::string own = server().origin();
  const std::string path = std::string(devserver::kCatalogStickers) + devserver::catalogStickerNames()[0] + ".apng";
  auto direct = http().get(path);
  ASSERT_EQ(direct.status, 200);
  // The full address of the devserver itself, not of the test's site; the bytes must equal those
  // of a direct request.
  auto relayed = relay("sticker", own + path, keyA_);
  ASSERT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.body, direct.body);
  // Nothing else of the devserver is reachable that way.
  EXPECT_EQ(relay("sticker", own + "/control/users?account=" + a_.id, keyA_).status, 502);
  // The mapped spelling names the same listener and must meet the same limits, or it would be a
  // way around them.
  const std::string mapped = "http://[::ffff:127.0.0.1]:" + std::to_string(server().port());
  EXPECT_EQ(relay("sticker", mapped + "/control/users?account=" + a_.id, keyA_).status, 502);
  EXPECT_EQ(relay("sticker", mapped + path, keyA_).body, direct.body);
  // A relay address inside a relay address is refused, so the relay cannot be made to call itself.
  EXPECT_EQ(relay("sticker", own + "/ws/files/media/preview/" + b64url(own + path), keyA_).status, 502);
}

TEST_F(MediaTest, TheCatalogueServesItsStickersAndNothingElse) {
  for (const auto& name : devserver::catalogStickerNames()) {
    auto thumb = http().get(std::string(devserver::kCatalogThumbnails) + name + ".webp");
    ASSERT_EQ(thumb.status, 200) << name;
    EXPECT_EQ(thumb.headers.get("Content-Type").value_or(""), "image/webp");
    EXPECT_EQ(attachmentMediaType(asBytes(thumb.body)), "image/webp");
    auto sticker = http().get(std::string(devserver::kCatalogStickers) + name + ".apng");
    ASSERT_EQ(sticker.status, 200) << name;
    EXPECT_EQ(sticker.headers.get("Content-Type").value_or(""), "image/apng");
    // An animated PNG has the signature of a plain one, so the type read from the bytes is
    // image/png although the server declares image/apng.
    EXPECT_EQ(attachmentMediaType(asBytes(sticker.body)), "image/png");
    EXPECT_NE(sticker.body.find("acTL"), std::string::npos);  // animated
  }
  const std::string known = devserver::catalogStickerNames()[0];
  // An unknown name, the suffix of the other directory, an encoded path leading upwards, a further
  // segment and an empty name all get the same 404.
  const std::vector<std::string> refused = {
      std::string(devserver::kCatalogStickers) + "sticker-unknown-v1.apng",
      std::string(devserver::kCatalogStickers) + known + ".webp",
      std::string(devserver::kCatalogThumbnails) + known + ".apng",
      std::string(devserver::kCatalogStickers) + "..%2f..%2fcontrol%2fusers",
      std::string(devserver::kCatalogStickers) + known + ".apng/x",
      std::string(devserver::kCatalogStickers),
  };
  for (const auto& path : refused) EXPECT_EQ(http().get(path).status, 404) << path;
  EXPECT_EQ(http().send("POST", std::string(devserver::kCatalogStickers) + known + ".apng").status, 405);
}

TEST_F(MediaTest, ALoopbackPageGivesEveryoneAPreviewFetchedOnce) {
  const std::string link = site_.origin() + "/page.html";
  // The "!" is not part of the link; with it the site would have answered 404.
  const std::string id = say("Смотри: " + link + "!");
  ASSERT_FALSE(id.empty());
  const std::string image = server().origin() + "/ws/files/media/preview/" + b64url(site_.origin() + "/pic.png");
  for (ChatClient* c : {ca_.get(), cb_.get()}) {
    auto p = previewOf(*c, id);
    EXPECT_EQ(str(p, "title"), "Летний турнир");
    EXPECT_EQ(str(p, "site"), "Клуб");
    EXPECT_EQ(str(p, "image"), image);
  }
  // One fetch serves both members of the chat.
  EXPECT_EQ(site_.hits("/page.html"), 1);
  EXPECT_EQ(site_.hits("/pic.png"), 0);  // the picture waits for a client to ask the relay

  // The history keeps it, and its picture comes through the relay.
  cb_->send({{"type", "browse"}, {"room", dm_}});
  auto history = cb_->expect("history");
  auto message = findById(objects(history, "messages"), id);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(str(message->at("preview").as_object(), "image"), image);
  // The client takes a path, so the server's origin is cut from the absolute address.
  auto picture = http().send("GET", image.substr(server().origin().size()), {}, HttpHeaders{{"X-Mervik-Transfer", keyA_}});
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.body, png_);
}

TEST_F(MediaTest, OtherHostsAreNeverContactedAndNamedByTheLinkAlone) {
  // Previews are made in order, so one for the first message would arrive before the third's.
  const std::string plain = say("просто текст без ссылок");
  // Leads to the test's own site by name, so a fetch would succeed and be counted. The name is not
  // a literal loopback address, so the link alone has to do.
  const std::string named = say("http://localhost:" + std::to_string(site_.port()) + "/page.html");
  const std::string outside = say("https://www.example.org/news?id=1");
  auto p = previewOf(*ca_, named);
  EXPECT_EQ(str(p, "site"), "localhost:" + std::to_string(site_.port()));
  EXPECT_FALSE(p.contains("title"));
  EXPECT_FALSE(p.contains("image"));
  p = previewOf(*ca_, outside);
  EXPECT_EQ(str(p, "site"), "example.org");
  EXPECT_FALSE(p.contains("title"));
  // No waiting is needed, as the previews of both later messages are already here.
  EXPECT_FALSE(ca_->waitFor("messagePreview", [&](const json::object& e) { return str(e, "messageId") == plain; }, 0ms));
  EXPECT_EQ(site_.totalHits(), 0);
}

TEST_F(MediaTest, ALinkToAPictureIsPreviewedAsThePicture) {
  const std::string link = site_.origin() + "/pic.png";
  const std::string id = say(link);
  auto p = previewOf(*cb_, id);
  EXPECT_EQ(str(p, "image"), server().origin() + "/ws/files/media/preview/" + b64url(link));
  // The preview has no site for a picture, and the empty field is left out of the event.
  EXPECT_FALSE(p.contains("site"));
}

TEST_F(MediaTest, AnEditReplacesThePreview) {
  const std::string id = say("https://old.example.org/");
  // Uses up the first preview, so that the call after the edit gets the new one.
  EXPECT_EQ(str(previewOf(*cb_, id), "site"), "old.example.org");
  ca_->send({{"type", "editChatMessage"}, {"room", dm_}, {"messageId", id}, {"text", "нет, вот: " + site_.origin() + "/page.html"},
             {"request", "0"}, {"clientTag", "edit-1"}});
  cb_->expect("messageEdited", [&](const json::object& e) { return str(e, "messageId") == id; });
  EXPECT_EQ(str(previewOf(*cb_, id), "title"), "Летний турнир");
  // Reads the message from the history again, to see that the stored preview was replaced too.
  cb_->send({{"type", "browse"}, {"room", dm_}});
  auto message = findById(objects(cb_->expect("history"), "messages"), id);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(str(message->at("preview").as_object(), "title"), "Летний турнир");
}

TEST_F(MediaTest, AForwardCarriesThePreviewWithoutAnotherFetch) {
  const std::string id = say(site_.origin() + "/page.html");
  // Waits until the preview exists; a forward sent earlier would have none to carry.
  previewOf(*cb_, id);
  ca_->send({{"type", "forwardMessages"}, {"room", dm_}, {"messageIds", json::array{id}}, {"to", b_.memberId},
             {"clientTag", "forward-1"}});
  // The original message also reaches this connection, so the forward is told apart by its
  // forwardedFrom field.
  auto forwarded = cb_->expect("message", [](const json::object& e) { return e.at("message").as_object().contains("forwardedFrom"); });
  ASSERT_TRUE(forwarded.contains("message"));
  const auto& m = forwarded.at("message").as_object();
  ASSERT_TRUE(m.contains("preview"));
  EXPECT_EQ(str(m.at("preview").as_object(), "title"), "Летний турнир");
  EXPECT_EQ(site_.hits("/page.html"), 1);
}

class DemoMediaTest : public DevServerFixture {
 protected:
  // Replaces the base SetUp without calling it, because the server must be started with the demo
  // option set.
  void SetUp() override {
    devserver::DevServerOptions options;
    options.demo = true;
    startServer(options);
  }
};

TEST_F(DemoMediaTest, TheDemoAccountReceivesAPictureAVoiceMessageAPdfAndAVideo) {
  auto token = http().post("/control/tokens", {{"account", "demo@mervik.local"}});
  ASSERT_EQ(token.status, 200) << token.body;
  auto c = ChatClient::connect(server().chatUrl(), str(token.object(), "token"));
  ASSERT_NE(c, nullptr);
  const json::object state = c->state();
  const std::string key = str(state, "fileKey");
  const HttpHeaders auth{{"X-Mervik-Transfer", key}};
  auto incoming = objects(http().send("GET", "/ws/files/?includeManual=1", {}, auth).object(), "incoming");
  ASSERT_EQ(incoming.size(), 4u);

  std::map<std::string, std::string> byKind;  // kind or document suffix → bytes
  std::map<std::string, std::string> idOf;
  for (const auto& f : incoming) {
    auto body = http().send("GET", "/ws/files/" + str(f, "id"), {}, auth);
    ASSERT_EQ(body.status, 200);
    EXPECT_EQ(static_cast<std::int64_t>(body.body.size()), f.at("size").as_int64());
    // Size and hash in the listing must describe exactly the bytes that are served.
    EXPECT_EQ(str(f, "sha256"), hexEncode(sha256(asBytes(body.body))));
    const std::string name = str(f, "name");
    // The PDF and the video are both of kind "document", so they are keyed by suffix. Such a name
    // must contain a dot, since substr throws when rfind finds none.
    const std::string key2 = str(f, "kind") == "document" ? name.substr(name.rfind('.')) : str(f, "kind");
    byKind[key2] = body.body;
    idOf[key2] = str(f, "id");
  }
  // Four keys for four files means that no two fell on the same key and overwrote each other.
  ASSERT_EQ(byKind.size(), 4u);
  EXPECT_TRUE(validImageAttachment(asBytes(byKind["image"])));
  EXPECT_TRUE(ValidVoice(asBytes(byKind["voice"])));
  EXPECT_TRUE(byKind[".pdf"].starts_with("%PDF-"));
  EXPECT_EQ(attachmentMediaType(asBytes(byKind[".mp4"])), "video/mp4");

  // Each is the attachment of a message the account can open.
  std::set<std::string> seen;
  // Gathers the direct chats and the rooms nested in each entry of the state's "rooms".
  std::vector<std::string> rooms;
  for (const auto& d : objects(state, "directChats")) rooms.push_back(str(d, "id"));
  for (const auto& channel : objects(state, "rooms")) {
    for (const auto& room : objects(channel, "rooms")) rooms.push_back(str(room, "id"));
  }
  for (const auto& room : rooms) {
    c->send({{"type", "browse"}, {"room", room}});
    // Matches the room, so the history of another one is not taken for the answer.
    auto history = c->expect("history", [&](const json::object& h) { return str(h, "room") == room; });
    for (const auto& m : objects(history, "messages")) {
      if (m.contains("attachment")) seen.insert(str(m.at("attachment").as_object(), "id"));
    }
  }
  // An attachment carries the id of its file in the listing, which ties the two together.
  for (const auto& [kind, id] : idOf) EXPECT_TRUE(seen.contains(id)) << kind;
}

}  // namespace
}  // namespace mervik::test
