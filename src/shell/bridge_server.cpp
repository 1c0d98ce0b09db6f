#include "shell/bridge_server.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "shell/embedded_assets.hpp"
#include "shell/page_storage.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik::shell {

namespace json = boost::json;

// The whole page storage travels in one answer and each of its values in one event; the
// largest file it reads, JSON-escaped keys and the envelope must fit a page's queue with room
// for the events around it.
static_assert(kBridgeQueueBytes >= 2 * kMaxPageStorageFile);

namespace {

// Compares secrets without stopping at the first difference.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Each step ORs the differing bits into diff, where they stay: "ab" against "ac" leaves 0x62 ^
  // 0x63 = 1, whatever follows.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when one of the request's Cookie fields holds `name` with exactly `value`.
bool hasCookie(const HttpHeaders& headers, std::string_view name, std::string_view value) {
  for (std::string_view field : headers.getAll("Cookie")) {
    while (!field.empty()) {
      auto end = field.find(';');
      // For "a=1; b=2" the first pass takes "a=1" and leaves " b=2", whose leading blank trim()
      // drops on the next pass. Without a semicolon, end is npos and substr takes the whole rest.
      std::string_view pair = trim(field.substr(0, end));
      // Moves on before the pair is examined, because the continue below would otherwise loop
      // forever on a pair without "=".
      field = end == std::string_view::npos ? std::string_view() : field.substr(end + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      // A matching name with another value does not end the search, so a stale duplicate cannot
      // hide the right cookie.
      if (trim(pair.substr(0, eq)) == name && sameSecret(trim(pair.substr(eq + 1)), value)) return true;
    }
  }
  return false;
}

std::string_view contentType(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/x-icon"},               {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},          {".onnx", "application/octet-stream"},
      {".txt", "text/plain; charset=utf-8"},  {".ogg", "audio/ogg"},
      {".mp3", "audio/mpeg"},                 {".wav", "audio/wav"},
  };
  for (const auto& kind : kKinds) {
    // The order of the table does not matter: each extension includes its dot, so "/a.mjs" does
    // not match ".js" and "/a.json" matches only ".json". The comparison is case-sensitive.
    if (path.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

const EmbeddedAsset* findAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  auto assets = embeddedAssets();
  // The binary search needs the assets sorted by path in byte order. It yields the first path not
  // below the wanted one, which may be a different path, hence the equality check after it.
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

constexpr std::string_view kLaunchPage =
    "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=/\">"
    "<title>Mervik</title><a href=\"/\">Mervik</a>\n";

// What a browser without the session sees where the page would be: a used or unknown launch
// address, or a tab left over from an earlier run. It says how to get a new address and shows
// nothing of the page.
constexpr std::string_view kReopenPage =
    "<!doctype html><html lang=\"ru\"><meta charset=\"utf-8\"><title>Mervik</title>"
    "<body style=\"background:#121418;color:#e6e8eb;font:16px sans-serif;margin:48px\">"
    "<h1 style=\"font-size:20px\">Ссылка для открытия Mervik уже использована или устарела</h1>"
    "<p>Каждая ссылка открывает Mervik только один раз. Чтобы открыть Mervik снова, "
    "запустите <code>mervik --browser</code> ещё раз: программа откроет новую ссылку в браузере.</p>"
    "</body></html>\n";

// launch() also builds its 200 page with this, so neither refusals nor the page that carries the
// session cookie are kept in the browser's cache.
WebResponse refusal(int status, std::string_view text) {
  WebResponse r = WebResponse::text(status, text);
  r.headers.set("Cache-Control", "no-store");
  return r;
}

WebResponse reopenPage() {
  WebResponse r = refusal(403, kReopenPage);
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  r.headers.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  r.headers.set("Referrer-Policy", "no-referrer");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

// The addresses a person opens in the browser (rather than ones the page loads).
bool isPageAddress(const WebRequest& head) {
  return (head.method == "GET" || head.method == "HEAD") && (head.path == "/" || head.path == "/index.html");
}

// An answer has either "result" or "error", never both: id 7 gives {"id":7,"result":...} or
// {"id":7,"error":"..."}.
std::string answerText(const json::value& id, const Result<json::value>& result) {
  json::object answer;
  answer["id"] = id;
  if (result) answer["result"] = *result;
  else answer["error"] = result.error().text();
  return serializeJson(answer);
}

// A call this large (attachments travel as Base64 arguments) leaves its parse and copies
// spread over the heap of whichever threads handled it.
constexpr std::size_t kLargeCall = 1024 * 1024;

// Hands the memory freed after a large call back to the system. glibc keeps freed memory in
// the arena of the thread that used it (there is one per busy thread), even when it is whole
// pages, until it is asked to trim; that walks every arena, so it runs after large calls only.
void releaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

struct BridgeServer::Impl final : WebService {
  Impl(const BoundMethods& m, BridgeServerOptions o) : methods(m), options(std::move(o)) {}

  const BoundMethods& methods;
  const BridgeServerOptions options;
  // Both values are made once per server object. The launch token is good for one exchange, while
  // the session value is what later requests must present in the cookie.
  const std::string launchToken = randomToken();
  const std::string sessionValue = randomToken();
  std::atomic<bool> launchUsed{false};
  std::atomic<bool> firstCallSeen{false};
  std::mutex lifeMu;  // start() and stop()
  bool stopped = false;
  std::unique_ptr<WebListener> listener;
  std::unique_ptr<boost::asio::thread_pool> callers;
  std::atomic<std::uint16_t> boundPort{0};  // 0 until listening: everything is refused

  std::string host() const { return "127.0.0.1:" + std::to_string(boundPort.load()); }

  std::mutex peersMu;
  std::vector<std::shared_ptr<WebSocketPeer>> peers;

  bool hostMatches(const WebRequest& head) const {
    auto values = head.headers.getAll("Host");
    return boundPort.load() != 0 && values.size() == 1 && values[0] == host();
  }
  std::string cookieName() const { return std::string(kSessionCookie) + std::to_string(boundPort.load()); }
  bool admitted(const WebRequest& head) const { return hasCookie(head.headers, cookieName(), sessionValue); }

  WebResponse launch(const WebRequest& head) {
    if (head.method != "GET") return refusal(403, "forbidden\n");
    auto token = head.queryValue("token");
    const bool exchange = token && sameSecret(*token, launchToken) && !launchUsed.exchange(true);
    // A browser that holds the session already (the launch address reloaded or opened again in
    // the signed-in tab) goes on to the page; the token is spent once all the same.
    if (!exchange && !admitted(head)) return reopenPage();
    // The page forwards itself rather than answering with a 303: after a navigation that another
    // site (or a local file) started, a browser withholds SameSite=Strict cookies through the
    // whole redirect chain, while a forward started by this origin's own page carries them.
    WebResponse r = refusal(200, kLaunchPage);
    r.headers.set("Content-Type", "text/html; charset=utf-8");
    r.headers.set("Referrer-Policy", "no-referrer");
    if (exchange) {
      r.headers.set("Set-Cookie", cookieName() + "=" + sessionValue + "; Path=/; HttpOnly; SameSite=Strict");
    }
    return r;
  }

  RequestScreen screen(const WebRequest& head) override {
    RequestScreen out;
    if (!hostMatches(head)) {
      out.answer = refusal(421, "misdirected request\n");
    } else if (head.path == "/launch") {
      out.answer = launch(head);
    } else if (!admitted(head)) {
      out.answer = isPageAddress(head) ? reopenPage() : refusal(403, "forbidden\n");
    } else if (head.method == "GET" || head.method == "HEAD") {
      if (auto given = options.assetOverride ? options.assetOverride(head) : std::nullopt) {
        out.answer = std::move(*given);
      } else if (const EmbeddedAsset* asset = findAsset(head.path)) {
        WebResponse r;
        r.headers.set("Content-Type", std::string(contentType(asset->path)));
        r.headers.set("Cache-Control", "no-cache");
        r.headers.set("X-Content-Type-Options", "nosniff");
        r.body.assign(reinterpret_cast<const char*>(asset->data.data()), asset->data.size());
        out.answer = std::move(r);
      }
    }
    out.bodyLimit = options.maxFallbackBody;
    return out;
  }

  WebResponse handle(WebRequest request) override {
    if (!options.fallback) return WebResponse::text(404, "404 page not found\n");
    return options.fallback(request);
  }

  UpgradeDecision upgrade(const WebRequest& head) override;

  void openBridge(const std::shared_ptr<WebSocketPeer>& peer) {
    json::array names;
    for (const auto& name : methods.names()) names.emplace_back(name);
    json::object list;
    list["event"] = kMethodsEvent;
    json::array args;
    // The whole list is a single argument, hence the nested array:
    // {"event":"methods","args":[["a","b"]]}.
    args.emplace_back(std::move(names));
    list["args"] = std::move(args);
    {
      // Under the lock, so that no event can overtake the method list.
      std::lock_guard lock(peersMu);
      peer->send(serializeJson(list));
      peers.push_back(peer);
    }
    // Called after peersMu is released, so the callback may call emit() without blocking on that
    // mutex.
    if (options.onBridgeOpen) options.onBridgeOpen();
  }

  void closeBridge(const WebSocketPeer* peer) {
    std::lock_guard lock(peersMu);
    // Peers are told apart by address. Finding none is harmless, for example when stop() has
    // already emptied the list.
    std::erase_if(peers, [peer](const auto& p) { return p.get() == peer; });
  }

  void onBridgeMessage(const std::shared_ptr<WebSocketPeer>& peer, const std::shared_ptr<std::atomic<std::size_t>>& inFlight,
                       std::string_view text);
};

namespace {

// One page's bridge socket.
class BridgeConnection final : public WebSocketHandler {
 public:
  BridgeConnection(BridgeServer::Impl& server, std::shared_ptr<WebSocketPeer> peer)
      : server_(server), peer_(std::move(peer)) {}

  void onMessage(std::string_view text) override { server_.onBridgeMessage(peer_, inFlight_, text); }
  void onClose() override { server_.closeBridge(peer_.get()); }

 private:
  BridgeServer::Impl& server_;
  std::shared_ptr<WebSocketPeer> peer_;
  // Calls of this page taken but not yet answered.
  std::shared_ptr<std::atomic<std::size_t>> inFlight_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

UpgradeDecision BridgeServer::Impl::upgrade(const WebRequest& head) {
  UpgradeDecision out;
  if (!hostMatches(head)) {
    out.refusal = refusal(421, "misdirected request\n");
    return out;
  }
  auto origin = head.headers.get("Origin");
  if (!admitted(head) || (origin && *origin != "http://" + host())) {
    out.refusal = refusal(403, "forbidden\n");
    return out;
  }
  if (head.path != "/bridge") {
    out.refusal = refusal(404, "404 page not found\n");
    return out;
  }
  out.open = [this](std::shared_ptr<WebSocketPeer> peer) -> std::shared_ptr<WebSocketHandler> {
    // Runs before the handler is created, so the method list goes out ahead of any call's answer.
    // It must also precede the move of peer on the next line.
    openBridge(peer);
    return std::make_shared<BridgeConnection>(*this, std::move(peer));
  };
  return out;
}

// A message that is not a call object with a numeric id cannot be answered, so the page broke
// the protocol and the socket is closed; a call with an id always gets an answer.
void BridgeServer::Impl::onBridgeMessage(const std::shared_ptr<WebSocketPeer>& peer,
                                         const std::shared_ptr<std::atomic<std::size_t>>& inFlight, std::string_view text) {
  auto parsed = parseJson(text);
  json::object* call = parsed ? parsed->if_object() : nullptr;
  const json::value* id = call ? call->if_contains("id") : nullptr;
  if (!id || !id->is_number()) {
    peer->close(1007, "a bridge message must be a call with a numeric id");
    return;
  }
  const json::value* method = call->if_contains("method");
  json::value* args = call->if_contains("args");
  if (!method || !method->is_string() || (args && !args->is_array())) {
    peer->send(answerText(*id, fail("a call needs a method name and an argument array")));
    return;
  }
  // A page that keeps sending calls faster than they finish would queue them without end.
  if (inFlight->fetch_add(1) >= options.maxCallsInFlight) {
    inFlight->fetch_sub(1);
    peer->send(answerText(*id, fail(errTooManyCalls)));
    return;
  }
  // The arguments move to the call thread rather than being copied: a large call would
  // otherwise hold its arguments twice until the parsed message is freed.
  const bool large = text.size() >= kLargeCall;
  auto work = [this, peer, inFlight, id = *id, name = std::string(method->get_string()),
               args = args ? std::move(args->get_array()) : json::array(), large]() mutable {
    if (options.onFirstCall && !firstCallSeen.exchange(true)) options.onFirstCall();
    Result<json::value> result = methods.call(name, args);
    if (large) {
      args = json::array();
      releaseFreedMemory();
    }
    inFlight->fetch_sub(1);
    peer->send(answerText(id, result));
  };
  boost::asio::post(*callers, std::move(work));
}

const Error errTooManyCalls("too many calls in flight: wait for answers before sending more");

BridgeServer::BridgeServer(const BoundMethods& methods, BridgeServerOptions options)
    : impl_(std::make_shared<Impl>(methods, std::move(options))) {}

BridgeServer::~BridgeServer() { stop(); }

Result<void> BridgeServer::start() {
  auto& im = *impl_;
  std::lock_guard life(im.lifeMu);
  if (im.listener || im.stopped) return fail("the bridge server was already started");
  WebListenerOptions listen;
  listen.address = "127.0.0.1";
  listen.maxWebSocketMessage = im.options.maxMessageBytes;
  listen.maxWebSocketQueue = im.options.maxQueuedBytes;
  im.callers = std::make_unique<boost::asio::thread_pool>(std::max<std::size_t>(1, im.options.callThreads));
  im.listener = std::make_unique<WebListener>(listen, im);
  if (auto started = im.listener->start(); !started) return fail(Error::wrap("bridge server", started.error()));
  im.boundPort = im.listener->port();
  return {};
}

std::uint16_t BridgeServer::port() const { return impl_->listener ? impl_->listener->port() : 0; }

// Useful only after a successful start(); before that the port in it is 0. The same holds for
// launchUrl().
std::string BridgeServer::origin() const { return "http://" + impl_->host(); }

std::string BridgeServer::launchUrl() const { return origin() + "/launch?token=" + impl_->launchToken; }

void BridgeServer::emit(std::string_view name, std::string_view argsJson) {
  // The name is quoted and escaped by the serializer, while argsJson is inserted untouched, so
  // text that is not valid JSON spoils the whole message. emit("tick", "[1]") sends
  // {"event":"tick","args":[1]}.
  std::string text = "{\"event\":" + serializeJson(json::string(name)) + ",\"args\":";
  text += argsJson.empty() ? std::string_view("[]") : argsJson;
  text += "}";
  // Held across all sends, so two concurrent emits reach every peer in the same order.
  std::lock_guard lock(impl_->peersMu);
  for (const auto& peer : impl_->peers) peer->send(text);
}

void BridgeServer::stop() {
  auto& im = *impl_;
  std::lock_guard life(im.lifeMu);
  if (im.stopped) return;
  im.stopped = true;
  // The listener stops first so that no new calls are posted while the pool drains. join() then
  // waits for queued and running calls, so a bound call must not call stop() itself: it would wait
  // for its own thread.
  if (im.listener) im.listener->stop();
  if (im.callers) im.callers->join();
  // Taken only after the join, because a call that is still finishing may emit an event and needs
  // this mutex.
  std::lock_guard lock(im.peersMu);
  im.peers.clear();
}

}  // namespace mervik::shell
