/*
 * Puts the website, the chat, the file buffer and their helpers behind one listener on the
 * loopback address. Impl owns the services and is the listener's WebService: screen() sets a body
 * limit from the request head, handle() routes by path, and upgrade() passes WebSocket requests to
 * the chat. start() builds and connects the services, loads their saved state and then listens,
 * because the addresses it gives out contain the port. stop() ends the services in a fixed order,
 * so that callbacks finish while the objects they use still exist.
 */
#include "devserver/dev_server.hpp"

#include <charconv>
#include <optional>
#include <system_error>

#include <boost/json.hpp>

#include "devserver/chat/chat_service.hpp"
#include "devserver/chat/link_preview.hpp"
#include "devserver/control/control_api.hpp"
#include "devserver/release/release_server.hpp"
#include "devserver/files/file_buffer.hpp"
#include "devserver/files/loopback_fetch.hpp"
#include "devserver/files/media_relay.hpp"
#include "devserver/json_util.hpp"
#include "devserver/site/mail_outbox.hpp"
#include "devserver/site/speech_model.hpp"
#include "devserver/site/module_assets.hpp"
#include "devserver/site/sticker_catalog.hpp"
#include "devserver/site/website.hpp"
#include "devserver/store/blob_store.hpp"
#include "devserver/store/record_store.hpp"
#include "devserver/store/sqlite_store.hpp"
#include "devserver/voice/udp_endpoint.hpp"
#include "devserver/voice/voice_replies.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mervik::devserver {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// 262144 bytes, for requests whose service brings no screen of its own; control requests get 8 MiB
// instead.
constexpr std::size_t kApiBodyLimit = 256 * 1024;
constexpr std::size_t kControlBodyLimit = 8 * 1024 * 1024;

constexpr std::string_view kIndexPage = R"HTML(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Mervik devserver</title>
<style>body{background:#121418;color:#e8e4df;font:15px/1.5 system-ui,sans-serif;margin:40px}code{color:#ff9e71}</style>
</head><body><h1>Mervik devserver</h1>
<p>Локальная служба Mervik для разработки и тестов.</p>
<ul>
<li>Сайт: <code>/api/desktop/</code>, страница входа <code>/register</code></li>
<li>Чат: <code>/ws/account</code> (WebSocket)</li>
<li>Файловый буфер: <code>/ws/files/</code></li>
<li>Управление для тестов (с --test): <code>/control/</code></li>
</ul></body></html>
)HTML";

// substr() clamps to the length of `s`, so a string shorter than the prefix compares unequal and
// needs no check of its own.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The port a port file holds; nothing when the file is missing or holds anything but a port.
std::optional<std::uint16_t> readSavedPort(const fs::path& file) {
  auto bytes = readFileLimited(file, 64);
  if (!bytes) return std::nullopt;
  // listen() ends the file with a newline, which from_chars would leave unread, so trailing blanks
  // come off first.
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The number must fill the whole text and fit a port: "8080x" stops before the end, "70000" is
  // above 65535, an empty text is a parse error, and 0 names no port that could be tried again.
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::string connectionFileText(const std::string& chatUrl, const std::string& connectionKey) {
  json::object o{{"url", chatUrl}};
  if (!connectionKey.empty()) o["token"] = connectionKey;
  return serializeJson(o) + "\n";
}

// Members are destroyed in reverse order of declaration, so each service must stand below what it
// refers to. FileBuffer, for one, clears its hooks in the chat from its destructor and therefore
// has to go before `chat`.
struct DevServer::Impl final : WebService {
  Impl(DevServerOptions o, WebListenerOptions l) : options(std::move(o)), listenerOptions(std::move(l)) {
    // Port and address replace whatever the caller's listener options held, which keeps the server
    // on the loopback address.
    listenerOptions.port = options.port;
    listenerOptions.address = "127.0.0.1";
  }

  DevServerOptions options;
  WebListenerOptions listenerOptions;
  Clock clock;
  MailOutbox mail;
  std::unique_ptr<RecordStore> store;
  std::unique_ptr<BlobStore> blobs;
  std::unique_ptr<Website> website;
  std::unique_ptr<ChatService> chat;
  std::unique_ptr<FileBuffer> files;
  LoopbackFetcher fetcher;
  std::unique_ptr<MediaRelay> relay;
  std::unique_ptr<LinkPreviewer> previewer;
  // Null unless the test API is on; handle() takes that as the switch for all of "/control/".
  std::unique_ptr<ControlApi> control;
  std::unique_ptr<ModuleAssets> modules;
  std::unique_ptr<VoiceUdpEndpoint> voiceUdp;
  std::unique_ptr<VoiceReplyEndpoint> voiceReplies;
  ReleaseServer release;
  std::unique_ptr<SpeechModelRoute> speechModel;
  // Null until listen() has made one; port() reports 0 until then.
  std::unique_ptr<WebListener> listener;
  DemoAccount demo;
  // Set as soon as start() begins, so a failed start cannot be repeated but can still be cleaned
  // up by stop().
  bool started = false;
  bool stopped = false;

  // Without a data directory everything stays in memory and ends with the process.
  Result<void> openStores() {
    if (options.dataDir.empty()) {
      store = std::make_unique<MemoryRecordStore>();
      blobs = std::make_unique<MemoryBlobStore>();
      return {};
    }
    std::error_code ec;
    fs::create_directories(options.dataDir, ec);
    if (ec) return fail("cannot create " + options.dataDir.string() + ": " + ec.message());
    auto sqlite = SqliteRecordStore::open(options.dataDir / "devserver.sqlite3");
    if (!sqlite) return fail(sqlite.error());
    auto directory = DirectoryBlobStore::open(options.dataDir / "files");
    if (!directory) return fail(directory.error());
    // Both members are set after both stores have opened, so a failure leaves neither of them half
    // in place.
    store = std::move(*sqlite);
    blobs = std::move(*directory);
    return {};
  }

  // With a port file the port of the last run is tried first: the client stores its accounts
  // under the website origin, so a new port would look like another website to it. A port
  // taken meanwhile is no failure, the system chooses another one then.
  Result<void> listen() {
    std::optional<std::uint16_t> saved;
    if (!options.portFile.empty()) saved = readSavedPort(options.portFile);
    if (saved) {
      // The saved port goes into a copy, so listenerOptions still holds options.port for the
      // second attempt.
      WebListenerOptions wanted = listenerOptions;
      wanted.port = *saved;
      listener = std::make_unique<WebListener>(wanted, *this);
      if (auto r = listener->start(); !r) {
        logf("devserver: %s; choosing another port", r.error().text().c_str());
        // An empty pointer is what sends the code below into the second attempt.
        listener.reset();
      }
    }
    if (!listener) {
      listener = std::make_unique<WebListener>(listenerOptions, *this);
      if (auto r = listener->start(); !r) return r;
    }
    if (options.portFile.empty()) return {};
    // The port is read back from the running listener, since the configured one may have been left
    // to the system. If the file cannot be written, listen() fails with the listener already
    // running, and stop() closes it.
    const std::string text = std::to_string(listener->port()) + "\n";
    if (auto r = writeFileAtomic(options.portFile, asBytes(text)); !r) {
      return fail(Error::wrap("saving the port in " + options.portFile.string(), r.error()));
    }
    return {};
  }

  // Returns the server to an empty state for the control API. The store is cleared last and as a
  // whole, because FileBuffer::reset() forgets its files and their contents but leaves their
  // records in the store.
  Result<void> resetAll() {
    chat->reset();
    files->reset();
    website->reset();
    mail.clear();
    mail.setOutage(false);
    modules->reset();
    return store->clear();
  }

  RequestScreen screen(const WebRequest& head) override {
    // The catalogue is part of the public site: no file key.
    if (catalogPath(head.path)) {
      // This test comes before the "/ws/files/" one, whose screen answers 401 to a request without
      // a file key.
      RequestScreen screen;
      screen.bodyLimit = 0;
      return screen;
    }
    if (head.path == kVoiceRepliesPath) return voiceReplies->screen(head);
    if (startsWith(head.path, "/ws/files/")) return files->screen(head);
    RequestScreen screen;
    screen.bodyLimit = startsWith(head.path, "/control/") ? kControlBodyLimit : kApiBodyLimit;
    return screen;
  }

  // The first match wins, so an exact path has to stand above the prefix that contains it, as
  // "/control/modules" stands above "/control/".
  WebResponse handle(WebRequest request) override {
    const std::string& path = request.path;
    if (release.handles(path)) return release.handle(request);
    if (startsWith(path, "/api/desktop/")) return website->handleApi(request);
    if (path == "/register" || startsWith(path, "/register/")) return website->handleRegister(request);
    if (catalogPath(path)) return serveCatalog(request);
    if (startsWith(path, kMediaRelayPrefix)) return relay->handle(request);
    if (path == kVoiceRepliesPath) return voiceReplies->handle(request);
    if (path == kSpeechModelPath) return speechModel->handle(request);
    if (startsWith(path, "/ws/files/")) return files->handle(request);
    if (startsWith(path, kModuleAssetsPrefix)) return modules->handle(request);
    // With the control API off this test fails and the request falls through to the 404 below,
    // like the other control paths.
    if (path == "/control/modules" && control) return modules->control(request);
    if (startsWith(path, "/control/")) {
      // Checked before the speech model and voice reply paths too, which do not use the control
      // object themselves but belong to the test API.
      if (!control) return WebResponse::text(404, "the control API is off (start with --test)\n");
      if (path == kSpeechModelControlPath) return speechModel->control(request);
      if (path == "/control/voice-replies") return jsonResponse(200, json::object{{"answers", chat->voiceReplyAnswers()}});
      return control->handle(request);
    }
    // A plain HTTP request to the chat address gets 426, Upgrade Required, rather than a 404 that
    // would suggest a wrong path.
    if (path == "/ws/account") return WebResponse::text(426, "this address speaks WebSocket\n");
    if (path == "/" && (request.method == "GET" || request.method == "HEAD")) {
      return WebResponse::text(200, kIndexPage, "text/html; charset=utf-8");
    }
    return WebResponse::text(404, "not found\n");
  }

  // Accepts one WebSocket address. The website turns the session and device headers and the peer
  // address into an identity, and the chat's handshake decides with it.
  UpgradeDecision upgrade(const WebRequest& head) override {
    if (head.path != "/ws/account") {
      UpgradeDecision refused;
      refused.refusal = WebResponse::text(404, "no WebSocket here\n");
      return refused;
    }
    auto who = website->chatIdentity(head.header("X-Mervik-Session"), head.header("X-Mervik-Device"), head.peerAddress);
    return chat->handshake(head, who);
  }
};

DevServer::DevServer(DevServerOptions options, WebListenerOptions listener)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(listener))) {}

DevServer::~DevServer() { stop(); }

// Each step returns at its first failure and leaves what was built so far in place; stop() copes
// with the services that are still null.
Result<void> DevServer::start() {
  auto& im = *impl_;
  if (im.started) return fail("the devserver was already started");
  im.started = true;
  if (auto r = im.openStores(); !r) return r;
  if (!im.options.mailFile.empty()) im.mail.setFile(im.options.mailFile);
  // The order follows the constructors: the chat needs the store, and the file buffer and the
  // media relay need the chat.
  im.website = std::make_unique<Website>(*im.store, im.clock, im.mail);
  im.chat = std::make_unique<ChatService>(*im.store, im.clock);
  im.files = std::make_unique<FileBuffer>(*im.chat, *im.store, *im.blobs, im.clock);
  im.relay = std::make_unique<MediaRelay>(*im.chat, im.fetcher);
  im.modules = std::make_unique<ModuleAssets>(MERVIK_VOICE_MODULE_FILE);
  // The origin is passed as a function because the port is not known until listen() has run. The
  // revision travels from the link hook to attachPreview(), so a preview stays tied to the text it
  // was made for.
  im.previewer = std::make_unique<LinkPreviewer>(
      im.fetcher, [this] { return origin(); },
      [&chat = *im.chat](const PreviewRequest& request, const LinkPreview& preview) {
        chat.attachPreview(request.messageId, request.revision, preview);
      });
  // One preview is requested for a text, for its first link. The result is dropped because a
  // message stands without a preview.
  im.chat->setLinkHook([previewer = im.previewer.get()](const std::string& id, int revision, const std::string& text) {
    if (auto link = firstWebLink(text)) (void)previewer->request({id, revision, *link});
  });
  // The unary plus turns each lambda into a plain function pointer; without it the list would hold
  // three different types and not compile. Loading stops at the first error.
  for (auto* loader : {+[](Impl& i) { return i.website->load(); }, +[](Impl& i) { return i.chat->load(); },
                       +[](Impl& i) { return i.files->load(); }}) {
    if (auto r = loader(im); !r) return fail(Error::wrap("loading the saved state", r.error()));
  }
  ChatService& chat = *im.chat;
  // Set after loading, so reading the saved sessions cannot reach the chat as events.
  im.website->setSessionEndedHook([&chat](const std::string& sessionId) { chat.sessionEnded(sessionId); });
  im.website->setSignInHook([&chat](const SignInEvent& event) { chat.signedIn(event); });
  im.chat->setConnectionKey(im.options.connectionKey);
  im.voiceReplies = std::make_unique<VoiceReplyEndpoint>(*im.chat, *im.website, im.options.connectionKey);
  im.speechModel = std::make_unique<SpeechModelRoute>(im.options.speechEncoder);
  // Without the UDP endpoint voice still works, through the relay only.
  im.voiceUdp = std::make_unique<VoiceUdpEndpoint>(im.chat->voiceTickets(), im.clock);
  if (auto r = im.voiceUdp->start(); r) {
    // The chat learns the address only when the endpoint runs, so it has none to pass on after a
    // failure.
    im.chat->setVoiceServer("127.0.0.1:" + std::to_string(im.voiceUdp->port()));
    logf("devserver: voice registration on UDP 127.0.0.1:%u", static_cast<unsigned>(im.voiceUdp->port()));
  } else {
    logf("devserver: no voice UDP endpoint: %s", r.error().text().c_str());
  }
  if (im.options.testApi) {
    im.control = std::make_unique<ControlApi>(*im.website, *im.chat, *im.files, im.mail, im.clock,
                                              [&im] { return im.resetAll(); });
    im.control->setRelease(&im.release);
  }
  if (!im.options.releaseFile.empty()) {
    if (auto r = im.release.load(im.options.releaseFile, im.options.releaseVersion); !r) return r;
  }
  // Seeding comes before listening, so the first client already finds the demo data complete.
  if (im.options.demo) {
    auto demo = seedDemo(*im.website, *im.chat, *im.files);
    if (!demo) return fail(Error::wrap("creating the demo data", demo.error()));
    im.demo = *demo;
  }
  if (auto r = im.listen(); !r) return r;
  // Possible only now: before listen() the origin would carry port 0.
  im.website->setOrigin(origin());
  // Links back to this server are answered in-process, and only for the public catalogue.
  im.fetcher.setOwnListener(port(), [](const std::string& target) {
    WebRequest request;
    request.method = "GET";
    request.target = target;
    // Cuts the query off: "/a/b?x=1" becomes "/a/b". Without a question mark find() gives npos and
    // the whole target is kept.
    request.path = target.substr(0, target.find('?'));
    // The path here is the raw target, still undecoded, so one with a percent escape is refused
    // instead of being matched as it stands.
    if (!catalogPath(request.path) || request.path.find('%') != std::string::npos) {
      return WebResponse::text(404, "not found\n");
    }
    return serveCatalog(request);
  });
  // Written last, so a client that finds the file also finds a listening server behind its
  // address.
  if (!im.options.configDir.empty()) {
    std::error_code ec;
    fs::create_directories(im.options.configDir, ec);
    if (ec) return fail("cannot create " + im.options.configDir.string() + ": " + ec.message());
    const std::string text = connectionFileText(chatUrl(), im.options.connectionKey);
    if (auto r = writeFileAtomic(im.options.configDir / "mervik-client.json", asBytes(text)); !r) {
      return fail(Error::wrap("writing the connection file", r.error()));
    }
  }
  logf("devserver: listening on %s", origin().c_str());
  return {};
}

// Does nothing before start() or on a second call. The services are checked for null because
// start() may have failed before making them.
void DevServer::stop() {
  auto& im = *impl_;
  if (!im.started || im.stopped) return;
  im.stopped = true;
  // Previews first (they post into the chat), then chat connections, so their handlers are
  // done before the listener goes.
  im.fetcher.shutdown();
  if (im.previewer) im.previewer->stop();
  if (im.chat) im.chat->shutdown();
  if (im.voiceUdp) im.voiceUdp->stop();
  im.release.stop();
  if (im.speechModel) im.speechModel->stop();
  // Held-back module answers go first, or the listener would wait for them.
  if (im.modules) im.modules->reset();
  if (im.listener) im.listener->stop();
}

// Before listening the port is 0, and origin() and chatUrl() then build addresses with port 0, so
// read all three after a successful start().
std::uint16_t DevServer::port() const { return impl_->listener ? impl_->listener->port() : 0; }
std::string DevServer::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string DevServer::chatUrl() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }
const DemoAccount& DevServer::demoAccount() const { return impl_->demo; }
Clock& DevServer::clock() { return impl_->clock; }
// website(), chat() and files() dereference pointers that start() fills, so they must not be
// called earlier. The clock, the mail, the release server and the demo account are plain members
// and exist from construction.
Website& DevServer::website() { return *impl_->website; }
ChatService& DevServer::chat() { return *impl_->chat; }
FileBuffer& DevServer::files() { return *impl_->files; }
ReleaseServer& DevServer::release() { return impl_->release; }
MailOutbox& DevServer::mail() { return impl_->mail; }

}  // namespace mervik::devserver
