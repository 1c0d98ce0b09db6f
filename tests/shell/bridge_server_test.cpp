/*
 * Runs the bridge server on a loopback port and talks to it as a browser would. Most tests follow
 * one path: the launch address is exchanged for a session cookie, the cookie opens pages and the
 * bridge socket, and the socket first delivers the method list, then answers and events. Around
 * that path the tests check what is refused and with which status or close code, and that a
 * refusal leaves the server able to serve the next client. A few go below the client classes, with
 * a hand-built request or raw frames, where those classes cannot send what is needed.
 */
#include "shell/bridge_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "net/loopback_socket.hpp"
#include "shell/bridge_client.hpp"
#include "shell/embedded_assets.hpp"
#include "util/json.hpp"

namespace mervik::shell {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test::BridgeBrowser;

// Holds the method table, the server and one browser for a test. The server exists only after
// start(), so a test that needs more methods or other options sets them up before calling it.
class BridgeServerTest : public ::testing::Test {
 protected:
  BridgeServerTest() {
    // Gives back its first argument untouched, or null without one, so a test can see exactly what
    // crossed the socket.
    methods.add("Echo", [](const json::array& args) -> Result<json::value> {
      return args.empty() ? json::value() : args[0];
    });
    methods.add("Fail",
                [](const json::array&) -> Result<json::value> { return fail("Требуется PIN-код"); });
  }

  void start(BridgeServerOptions options = {}) {
    server = std::make_unique<BridgeServer>(methods, std::move(options));
    ASSERT_TRUE(server->start().has_value());
    // Built after the server has started, because the origin it is given contains the port.
    browser = std::make_unique<BridgeBrowser>(server->origin());
  }

  // A bridge socket past the launch exchange, with the method list already read.
  std::unique_ptr<WebSocketClient> admittedBridge() {
    // The launch address works once, so it is spent only when no cookie is held yet. That lets one
    // test open several sockets in the same session.
    if (browser->cookie().empty()) browser->launch(server->launchUrl());
    auto ws = browser->bridge();
    if (!ws) {
      ADD_FAILURE() << ws.error().text();
      return nullptr;
    }
    // The method list is the first message on every new socket. Taking it here means the caller's
    // next read is an answer or an event.
    auto first = (*ws)->read();
    EXPECT_TRUE(first.has_value());
    return std::move(*ws);
  }

  // Sends one message and reads one back, so nothing else may be waiting on the socket. A failed
  // read is returned as text that equals no expected answer, which makes the caller's comparison
  // fail with the reason shown.
  std::string call(WebSocketClient& ws, const std::string& message) {
    EXPECT_TRUE(ws.writeText(message, 2s).has_value());
    auto answer = ws.read();
    return answer ? *answer : "read failed: " + answer.error().text();
  }

  // Declared first and so destroyed last: the table outlives the server built from it.
  BoundMethods methods;
  std::unique_ptr<BridgeServer> server;
  std::unique_ptr<BridgeBrowser> browser;
};

// A launch address gives a session to the first request that presents its token and to no later
// one.
TEST_F(BridgeServerTest, LaunchTokenBuysTheCookieOnce) {
  start();
  const std::string url = server->launchUrl();
  ASSERT_TRUE(url.starts_with(server->origin() + "/launch?token="));

  // A wrong token neither admits nor uses the real one up.
  auto wrong = browser->get("/launch?token=" + std::string(43, 'A'));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->status, 403);
  EXPECT_FALSE(wrong->headers.get("Set-Cookie"));

  auto first = browser->get(url);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  // The answer is a 200 page that sends the browser on to "/", not a redirect status.
  EXPECT_NE(first->text().find(R"(<meta http-equiv="refresh" content="0;url=/">)"), std::string_view::npos)
      << first->text();
  const std::string setCookie(first->headers.get("Set-Cookie").value_or(""));
  // Named after the port, so servers on other ports of the same host keep their own sessions.
  const std::string origin = server->origin();
  const std::string port = origin.substr(origin.rfind(':') + 1);
  EXPECT_TRUE(setCookie.starts_with(std::string(kSessionCookie) + port + "=")) << setCookie;
  for (const char* attribute : {"; Path=/", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_NE(setCookie.find(attribute), std::string::npos) << attribute << " in " << setCookie;
  }

  // A plain get() does not keep cookies, so this second request comes without the session. With
  // the cookie the same address would be answered by the forwarding page, as the next test shows.
  auto again = browser->get(url);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->headers.get("Set-Cookie"));

  // The cookie from the exchange opens the page.
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  // The session cookie is placed second, so the server has to look through the whole Cookie
  // header.
  auto page = browser->get("/", {{"Cookie", "theme=dark; " + cookie}});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(page->text().find("<title>Mervik</title>"), std::string_view::npos);
}

// After the first load: the signed-in tab may reload either address it has shown, while a
// browser without the session learns how to open the client again and sees nothing else.
TEST_F(BridgeServerTest, AfterTheLaunchReloadsWorkAndStaleAddressesExplain) {
  start();
  const std::string launchUrl = server->launchUrl();
  ASSERT_FALSE(browser->launch(launchUrl).empty());
  const std::string cookie = browser->cookie();
  const std::string unknownToken = "/launch?token=" + std::string(43, 'A');
  // Forward is the small page leading to "/", and Page the client itself. Reopen and Forbidden are
  // both 403: the first explains in HTML how to open the client again, the second is one plain
  // line.
  enum class Answer { Forward, Page, Reopen, Forbidden };
  struct Case {
    std::string name;
    std::string target;
    bool withCookie;
    Answer answer;
    // Comes last with a default so that only the POST row needs to name a method.
    std::string method = "GET";
  };
  // Targets may be whole addresses or paths, since get() puts the origin before anything that does
  // not begin with "http". No row changes the session, so their order does not matter.
  const Case cases[] = {
      {"reload of the launch address in the signed-in tab", launchUrl, true, Answer::Forward},
      {"reload of the page", "/", true, Answer::Page},
      {"an unknown token in the signed-in tab", unknownToken, true, Answer::Forward},
      {"the used launch address in another browser", launchUrl, false, Answer::Reopen},
      {"an unknown launch address", unknownToken, false, Answer::Reopen},
      {"a launch address without token", "/launch", false, Answer::Reopen},
      {"a tab of an earlier run", "/", false, Answer::Reopen},
      {"the page by its file name", "/index.html", false, Answer::Reopen},
      {"anything else without the session", "/missing.js", false, Answer::Forbidden},
      {"a launch that is not a GET", launchUrl, true, Answer::Forbidden, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHeaders headers;
    // The browser object never adds its cookie to get() by itself; a row without this header is a
    // browser that has no session.
    if (c.withCookie) headers.add("Cookie", cookie);
    auto response = browser->get(c.target, headers, c.method);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    const std::string body(response->text());
    EXPECT_FALSE(response->headers.get("Set-Cookie")) << "only the first launch sets the session";
    switch (c.answer) {
      case Answer::Forward:
        EXPECT_EQ(response->status, 200);
        EXPECT_NE(body.find(R"(<meta http-equiv="refresh" content="0;url=/">)"), std::string::npos) << body;
        break;
      case Answer::Page:
        EXPECT_EQ(response->status, 200);
        EXPECT_NE(body.find("<title>Mervik</title>"), std::string::npos);
        EXPECT_NE(body.find("<script"), std::string::npos);
        break;
      case Answer::Reopen:
        EXPECT_EQ(response->status, 403);
        EXPECT_EQ(response->headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
        EXPECT_EQ(response->headers.get("Cache-Control").value_or(""), "no-store");
        EXPECT_NE(body.find("уже использована или устарела"), std::string::npos) << body;
        EXPECT_NE(body.find("mervik --browser"), std::string::npos) << body;
        // The explanation is shown to someone without a session, so it must not carry any script
        // of the client.
        EXPECT_EQ(body.find("<script"), std::string::npos) << "nothing of the page";
        break;
      case Answer::Forbidden:
        EXPECT_EQ(response->status, 403);
        EXPECT_EQ(body, "forbidden\n");
        break;
    }
  }
  // The launch address did not become a second way in: without the cookie the bridge stays shut.
  HandshakeResponse refused;
  // The Origin is right and only the cookie is absent, so the 403 below can come only from the
  // missing session.
  auto ws = browser->bridge({{"Origin", browser->origin()}}, &refused);
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(refused.status, 403);
}

// Embedded files are answered for GET and HEAD. Other paths, and a POST even to an embedded path,
// go to the fallback, which answers 404 when the options install none.
TEST_F(BridgeServerTest, EmbeddedFilesHaveTheirTypesAndTheRestGoesToTheFallback) {
  start();
  ASSERT_FALSE(browser->launch(server->launchUrl()).empty());
  // Whichever page is embedded (the built one or the minimal one), it has a script.
  const EmbeddedAsset* script = nullptr;
  // Iterating by reference matters: the address kept is that of the listed asset, not of a copy
  // that ends with the loop pass.
  for (const auto& asset : embeddedAssets()) {
    if (asset.path.ends_with(".js")) script = &asset;
  }
  ASSERT_NE(script, nullptr);
  const std::string scriptPath(script->path);
  // At most 64 bytes are compared, fewer for a shorter script. That is enough to recognise the
  // file and keeps a failure message readable.
  const std::string scriptStart(reinterpret_cast<const char*>(script->data.data()),
                                std::min<std::size_t>(script->data.size(), 64));
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string contentType;
    std::string body;  // expected start of the body
  };
  const Case cases[] = {
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"GET", scriptPath, 200, "text/javascript; charset=utf-8", scriptStart},
      {"HEAD", scriptPath, 200, "text/javascript; charset=utf-8", ""},
      {"GET", "/missing.png", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"GET", "/attachment-preview/abc?session=s", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"POST", "/index.html", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto response = browser->get(c.path, browser->withCookie(), c.method);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->headers.get("Content-Type").value_or(""), c.contentType);
    EXPECT_TRUE(response->text().starts_with(c.body)) << response->text();
  }
}

// The fallback receives the method, the path without its query, the query values and the body of a
// request, and its answer goes back unchanged.
TEST_F(BridgeServerTest, AnInstalledFallbackSeesTheWholeRequest) {
  // Guards `seen`: the fallback runs on a server thread while this thread waits for the response.
  // The lambda holds both locals by reference and the server outlives them, so no request may
  // still be running when the test body ends.
  std::mutex mu;
  std::vector<std::string> seen;
  BridgeServerOptions options;
  options.fallback = [&](const WebRequest& request) {
    std::lock_guard lock(mu);
    seen.push_back(request.method + " " + request.path + " " + std::string(request.queryValue("session").value_or("")) +
                   " " + request.body);
    return WebResponse::text(201, "taken");
  };
  start(std::move(options));
  ASSERT_FALSE(browser->launch(server->launchUrl()).empty());

  // Built by hand because BridgeBrowser::get() cannot send a body.
  HttpRequest post;
  post.method = "POST";
  post.url = server->origin() + "/document?session=s1";
  post.headers = browser->withCookie();
  post.body = toBytes("file bytes");
  HttpClientOptions o;
  // Goes straight to the loopback port, whatever proxy the machine is set up with.
  o.proxy = ProxyMode::None;
  HttpClient http(o);
  auto response = http.send(Context::background(), post);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->text(), "taken");

  // Files of the embedded tree never reach it on GET.
  auto page = browser->get("/", browser->withCookie());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);

  std::lock_guard lock(mu);
  // Exactly one entry: the GET of "/" made before this check added none.
  EXPECT_EQ(seen, std::vector<std::string>{"POST /document s1 file bytes"});
}

// Two separate checks with separate answers: a wrong or missing session is 403, a Host other than
// the server's own address and port is 421. They apply to existing and missing paths alike.
TEST_F(BridgeServerTest, RequestsWithoutTheCookieOrWithAnotherHostAreRefused) {
  start();
  ASSERT_FALSE(browser->launch(server->launchUrl()).empty());
  const std::string cookie = browser->cookie();
  const std::string host = browser->host();
  const std::string port = host.substr(host.find(':') + 1);
  struct Case {
    std::string name;
    HttpHeaders headers;
    int status;
  };
  // Each refused row gets one thing wrong. In the row for another port the cookie's value is right
  // but its name is not: with port 5000 the name ends in 15000.
  const Case cases[] = {
      {"no cookie", {}, 403},
      {"another cookie", {{"Cookie", std::string(kSessionCookie) + port + "=" + std::string(43, 'x')}}, 403},
      {"the session of another port",
       {{"Cookie", std::string(kSessionCookie) + "1" + port + "=" + cookie.substr(cookie.find('=') + 1)}},
       403},
      {"cookie under another name", {{"Cookie", "other=" + cookie.substr(cookie.find('=') + 1)}}, 403},
      {"localhost", {{"Cookie", cookie}, {"Host", "localhost:" + port}}, 421},
      {"no port", {{"Cookie", cookie}, {"Host", "127.0.0.1"}}, 421},
      {"another name", {{"Cookie", cookie}, {"Host", "evil.example:" + port}}, 421},
      {"right host and cookie", {{"Cookie", cookie}, {"Host", host}}, 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/", "/index.html", "/missing"}) {
      SCOPED_TRACE(c.name + " " + path);
      auto response = browser->get(path, c.headers);
      ASSERT_TRUE(response.has_value());
      // Only a request that passes both checks learns that /missing does not exist. The refused
      // rows expect the same status on all three paths.
      const int expected = c.status == 200 && std::string_view(path) == "/missing" ? 404 : c.status;
      EXPECT_EQ(response->status, expected);
    }
  }
}

// The Host has to be checked before the token is spent. Otherwise a page that reached the server
// under another name could use up the user's only launch.
TEST_F(BridgeServerTest, ALaunchUnderAnotherHostDoesNotUseTheTokenUp) {
  start();
  auto port = std::to_string(server->port());
  auto rebound = browser->get(server->launchUrl(), {{"Host", "attacker.example:" + port}});
  ASSERT_TRUE(rebound.has_value());
  EXPECT_EQ(rebound->status, 421);
  // The real launch still earns its cookie after the refused one.
  EXPECT_FALSE(browser->launch(server->launchUrl()).empty());
}

// The upgrade request passes the same cookie and Host checks as pages do, and in addition a
// foreign Origin is refused.
TEST_F(BridgeServerTest, TheBridgeSocketNeedsCookieHostOriginAndPath) {
  start();
  ASSERT_FALSE(browser->launch(server->launchUrl()).empty());
  const std::string cookie = browser->cookie();
  struct Case {
    std::string name;
    std::string path;
    HttpHeaders headers;
    int status;
  };
  // The last two rows send no Origin. That is allowed, so their refusals come from the host and
  // the path alone.
  const Case cases[] = {
      {"no cookie", "/bridge", {{"Origin", browser->origin()}}, 403},
      {"other origin", "/bridge", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {"other host", "/bridge", {{"Cookie", cookie}, {"Host", "localhost:" + std::to_string(server->port())}}, 421},
      {"other path", "/socket", {{"Cookie", cookie}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketOptions options;
    options.headers = c.headers;
    options.handshakeTimeout = 5s;
    HandshakeResponse response;
    // Connects directly because the browser's own helper always asks for /bridge.
    auto ws = WebSocketClient::connect(Context::background(), "ws://" + browser->host() + c.path, options, &response);
    ASSERT_FALSE(ws.has_value());
    // This error says that the server answered and declined. A connection that failed earlier
    // would leave no status to compare.
    EXPECT_TRUE(is(ws.error(), errWsHandshakeRefused)) << ws.error().text();
    EXPECT_EQ(response.status, c.status);
  }
  // With everything right (a missing Origin is allowed: not every client sends one).
  auto ok = browser->bridge(browser->withCookie());
  EXPECT_TRUE(ok.has_value());
}

TEST_F(BridgeServerTest, TheMethodListComesFirstThenCallsAreAnswered) {
  start();
  browser->launch(server->launchUrl());
  auto ws = browser->bridge();
  ASSERT_TRUE(ws.has_value()) << ws.error().text();
  auto first = (*ws)->read();
  ASSERT_TRUE(first.has_value());
  // The names are nested one level deeper than they may seem: the outer array holds the event's
  // arguments, and its only argument is the list.
  EXPECT_EQ(*first, R"({"event":"methods","args":[["Echo","Fail"]]})");

  struct Case {
    std::string request;
    std::string answer;
  };
  // Every row has a numeric id, so even a malformed call is answered under it and the socket stays
  // open. Missing args count as none (id 3), but args that are an object are refused (id 7). In
  // the first row Echo drops the second argument, and 2.5 comes back as 2.5E0, the form Boost.JSON
  // writes doubles in.
  const Case cases[] = {
      {R"({"id":1,"method":"Echo","args":[{"a":[1,2.5,"т"]},true]})", R"({"id":1,"result":{"a":[1,2.5E0,"т"]}})"},
      {R"({"id":2,"method":"Echo","args":[]})", R"({"id":2,"result":null})"},
      {R"({"id":3,"method":"Echo"})", R"({"id":3,"result":null})"},
      {R"({"id":4,"method":"Fail","args":[]})", R"({"id":4,"error":"Требуется PIN-код"})"},
      {R"({"id":5,"method":"Nope","args":[]})", R"({"id":5,"error":"unknown method Nope"})"},
      {R"({"id":6,"args":[]})", R"({"id":6,"error":"a call needs a method name and an argument array"})"},
      {R"({"id":7,"method":"Echo","args":{"a":1}})",
       R"({"id":7,"error":"a call needs a method name and an argument array"})"},
      {R"({"id":8,"method":7,"args":[]})", R"({"id":8,"error":"a call needs a method name and an argument array"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(call(**ws, c.request), c.answer);
  }
}

// Large calls (attachments travel as Base64 arguments) reach the method whole, and the socket
// goes on with small and large calls after each: the read side lets go of a large message's
// room between them.
TEST_F(BridgeServerTest, LargeAndSmallCallsTakeTurnsOnOneSocket) {
  start();
  // Limits what this client accepts, not what the server does. It applies to sockets opened
  // afterwards, so it has to come before admittedBridge().
  browser->setMaxMessageSize(16 * 1024 * 1024);
  auto ws = admittedBridge();
  ASSERT_TRUE(ws);
  // Repeats 23 consecutive characters from `first`. As 23 shares no factor with power-of-two block
  // sizes, a lost or repeated block of such a size shifts the pattern and shows. With first
  // running from 'b' to 'g' the characters stay between 'b' and '}', where JSON needs no escapes,
  // so the text sent equals the text expected back.
  auto patterned = [](std::size_t size, char first) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 23);
    return text;
  };
  // Large and tiny sizes alternate, so each small call follows a large one on the same socket; 0
  // covers an empty text.
  const std::size_t sizes[] = {3 * 1024 * 1024, 10, 5 * 1024 * 1024 + 7, 0, 2 * 1024 * 1024 + 1, 1};
  int id = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    ++id;
    const std::string value = patterned(size, static_cast<char>('a' + id));
    const std::string idText = std::to_string(id);
    const std::string answer =
        call(*ws, R"({"id":)" + idText + R"(,"method":"Echo","args":[")" + value + R"(",{"n":1}]})");
    // EXPECT_TRUE with the first 80 characters, because EXPECT_EQ would print both texts,
    // megabytes long, on a failure.
    EXPECT_TRUE(answer == R"({"id":)" + idText + R"(,"result":")" + value + R"("})") << answer.substr(0, 80);
  }
}

// A message without a usable numeric id leaves nothing to address an answer to, so the server
// closes the socket instead of sending an error.
TEST_F(BridgeServerTest, MessagesThatAreNotCallsCloseTheSocket) {
  start();
  for (std::string bad : {"not json", "[1,2]", R"({"method":"Echo","args":[]})", R"({"id":"1","method":"Echo"})",
                          R"({"id":null,"method":"Echo"})", "{\"id\":1,"}) {
    SCOPED_TRACE(bad);
    // The previous row ended its socket, so each row opens a new one with the same session cookie.
    auto ws = admittedBridge();
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->writeText(bad, 2s).has_value());
    auto answer = ws->read();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(is(answer.error(), errWsClosed)) << answer.error().text();
    // 1007 is the WebSocket code for payload data that does not fit the message type.
    EXPECT_EQ(ws->closeCode(), 1007);
  }
  // The server is unharmed.
  auto ws = admittedBridge();
  ASSERT_TRUE(ws);
  EXPECT_EQ(call(*ws, R"({"id":9,"method":"Echo","args":["still here"]})"), R"({"id":9,"result":"still here"})");
}

// The close code of the first close frame among the server's frames in `bytes` (unmasked, as a
// server sends them); nullopt while none is complete.
std::optional<std::uint16_t> closeCodeIn(std::string_view bytes) {
  while (bytes.size() >= 2) {
    // The low four bits are the opcode; the top bit only marks a final frame. The casts keep bytes
    // above 0x7F from turning negative where char is signed.
    const auto opcode = static_cast<unsigned char>(bytes[0]) & 0x0F;
    std::uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
    std::size_t header = 2;
    // A 7-bit length of 126 or 127 is a marker: the real length follows in 2 or 8 bytes.
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (bytes.size() < header + extra) return std::nullopt;
    if (extra > 0) {
      length = 0;
      // Most significant byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[header + i]);
      header += extra;
    }
    // Compares by subtraction because header + length could wrap around for a huge length. The
    // check above already ensures that header is not greater than the size.
    if (bytes.size() - header < length) return std::nullopt;
    if (opcode == 0x8) {
      // 1005 is the code reserved for a close frame that carries no status.
      if (length < 2) return 1005;
      // The code is the first two payload bytes, high byte first: 0x03 0xF1 is 1009.
      return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[header]) << 8) |
                                        static_cast<unsigned char>(bytes[header + 1]));
    }
    // Moves to the next frame. At least the two header bytes go each time, so the loop ends.
    bytes.remove_prefix(header + length);
  }
  return std::nullopt;
}

// A frame header may announce any length up to 2^63 and then send nothing more: the server must
// refuse it at once rather than wait for the payload.
TEST_F(BridgeServerTest, AFrameClaimingAHugeLengthIsRefusedAtOnce) {
  BridgeServerOptions options;
  // Small enough that even the 1 MiB row is far over it.
  options.maxMessageBytes = 4096;
  start(std::move(options));
  browser->launch(server->launchUrl());
  struct Case {
    std::string name;
    std::uint64_t length;
  };
  // 2^63 sets the top bit, which the protocol forbids in a length, and 2^63 - 1 is the largest
  // length it allows. Adding a header size to either must not wrap in the server's arithmetic.
  const Case cases[] = {
      {"2^63", std::uint64_t(1) << 63},
      {"2^63 - 1", (std::uint64_t(1) << 63) - 1},
      {"far above the message limit", 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw socket, because the header must announce a payload that is never sent in full.
    auto socket = test::LoopbackSocket::connectTo(server->port());
    ASSERT_TRUE(socket.valid());
    // The upgrade has to be valid, with the right Host and cookie, so that the frame itself is
    // what gets refused.
    ASSERT_TRUE(socket.send("GET /bridge HTTP/1.1\r\nHost: " + browser->host() + "\r\nCookie: " + browser->cookie() +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::string received;
    ASSERT_TRUE(socket.readUntilContains(received, "\r\n\r\n", 5s));
    ASSERT_TRUE(received.starts_with("HTTP/1.1 101")) << received;
    std::string frame = {'\x81', '\xFF'};  // a final text frame, masked, 64-bit length
    // Writes the length high byte first: 2^20 becomes 00 00 00 00 00 10 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((c.length >> shift) & 0xFF);
    // The four masking-key bytes that a client's frame must carry before its payload.
    frame += std::string("\x01\x02\x03\x04", 4);
    frame += "{\"id\":";  // the start of a payload that never ends
    ASSERT_TRUE(socket.send(frame));
    // What came after the head: the method list, then (at once) the refusal.
    auto framesOf = [](const std::string& got) { return std::string_view(got).substr(got.find("\r\n\r\n") + 4); };
    // The whole buffer is parsed again after each read, since the method list may have arrived
    // together with the response head and a frame may be split between reads.
    const bool refused =
        socket.readUntil(received, 5s, [&](const std::string& got) { return closeCodeIn(framesOf(got)).has_value(); });
    const std::string_view afterHead = framesOf(received);
    ASSERT_TRUE(refused) << (socket.closed() ? "dropped without a close frame" : "the server is still waiting")
                         << " after " << afterHead.size() << " bytes";
    // 1009 is the WebSocket code for a message that is too big.
    EXPECT_EQ(closeCodeIn(afterHead), std::optional<std::uint16_t>(1009));
  }
  // The server is unharmed.
  auto ws = admittedBridge();
  ASSERT_TRUE(ws);
  EXPECT_EQ(call(*ws, R"({"id":1,"method":"Echo","args":["ok"]})"), R"({"id":1,"result":"ok"})");
}

TEST_F(BridgeServerTest, CallsRunConcurrently) {
  // Each call waits until all of them are running: served one at a time, none would finish.
  constexpr int kCalls = 4;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  // Added before start(), like every method the server is to offer.
  methods.add("Gather", [&](const json::array& args) -> Result<json::value> {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    // Waiting releases the lock, so the other calls can enter. The count never goes down, so a
    // call that wakes late still sees all four.
    bool all = cv.wait_for(lock, 5s, [&] { return running >= kCalls; });
    // The sign carries the outcome: call 1 answers 10 when all four met, and -10 when it gave up
    // after five seconds.
    return json::value(args.at(0).as_int64() * (all ? 1 : -1));
  });
  BridgeServerOptions options;
  // Each waiting call occupies a thread, so with fewer than kCalls threads the calls could not all
  // meet.
  options.callThreads = kCalls;
  start(std::move(options));
  auto ws = admittedBridge();
  ASSERT_TRUE(ws);
  // All calls are sent before the first answer is read, since none is answered until the last has
  // arrived.
  for (int i = 1; i <= kCalls; ++i) {
    ASSERT_TRUE(ws->writeText(R"({"id":)" + std::to_string(i) + R"(,"method":"Gather","args":[)" +
                                  std::to_string(i * 10) + "]}",
                              2s)
                    .has_value());
  }
  // Keyed by id because concurrent calls may finish in any order.
  std::map<std::int64_t, std::int64_t> results;
  for (int i = 0; i < kCalls; ++i) {
    auto answer = ws->read();
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    auto parsed = parseJson(*answer);
    ASSERT_TRUE(parsed.has_value());
    results[parsed->at("id").as_int64()] = parsed->at("result").as_int64();
  }
  EXPECT_EQ(results, (std::map<std::int64_t, std::int64_t>{{1, 10}, {2, 20}, {3, 30}, {4, 40}}));
}

// Events emitted on another thread must reach the page in the order of the emit() calls, with the
// argument text copied byte for byte.
TEST_F(BridgeServerTest, EventsFromOtherThreadsArriveInOrderAndUnchanged) {
  start();
  auto ws = admittedBridge();
  ASSERT_TRUE(ws);
  constexpr int kEvents = 300;
  // Odd spacing and number forms show that the arguments are not re-encoded.
  auto args = [](int i) { return "[ " + std::to_string(i) + " , {\"k\" :  \"\\u0074\"}, 1.0e0 ]"; };
  std::thread emitter([&] {
    // Two event names alternate, so the order is checked across names and not just within one.
    for (int i = 0; i < kEvents; ++i) server->emit(i % 2 ? "mervik" : "mervik-update-state", args(i));
  });
  for (int i = 0; i < kEvents; ++i) {
    auto message = ws->read();
    ASSERT_TRUE(message.has_value()) << message.error().text();
    const std::string name = i % 2 ? "mervik" : "mervik-update-state";
    ASSERT_EQ(*message, R"({"event":")" + name + R"(","args":)" + args(i) + "}");
  }
  // Ends the other thread's events first, so that the next message read is the one emitted below.
  emitter.join();
  // Events still flow with calls in between, and names are escaped as JSON text.
  server->emit("a\"b", "");
  auto odd = ws->read();
  ASSERT_TRUE(odd.has_value());
  // An empty argument text is sent as an empty array, which keeps the message valid JSON.
  EXPECT_EQ(*odd, R"({"event":"a\"b","args":[]})");
}

TEST_F(BridgeServerTest, EveryConnectedPageGetsTheEvents) {
  start();
  auto first = admittedBridge();
  // Shares the first socket's session: the cookie is already there, so no second launch is needed.
  auto second = admittedBridge();
  ASSERT_TRUE(first && second);
  server->emit("mervik", R"(["s",{"type":"state"}])");
  for (auto* ws : {first.get(), second.get()}) {
    auto message = ws->read();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, R"({"event":"mervik","args":["s",{"type":"state"}]})");
  }
  // A page that left is simply no longer served.
  first.reset();
  server->emit("mervik", "[1]");
  // The event still arrives on the remaining socket although the other has just been dropped.
  auto message = second->read();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, R"({"event":"mervik","args":[1]})");
}

TEST_F(BridgeServerTest, StopEndsConnectionsAndIsIdempotent) {
  start();
  auto ws = admittedBridge();
  ASSERT_TRUE(ws);
  server->stop();
  // A client that is reading must see the connection end, not wait on a server that has gone.
  auto after = ws->read();
  EXPECT_FALSE(after.has_value());
  // A second stop(), and an emit() with no connection left, must both simply return. The fixture
  // destroys the server only after this.
  server->stop();
  server->emit("mervik", "[]");
}

}  // namespace
}  // namespace mervik::shell
