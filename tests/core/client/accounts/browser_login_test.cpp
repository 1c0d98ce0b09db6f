/*
 * Checks the browser sign-in against a real local listener. browserLogin hands the opener a page
 * address carrying a challenge, port and state, then waits on that port for a callback with the
 * same state and a code. It gives the code and its verifier to the exchange function and returns
 * the resulting token. TestBrowser takes the opener's place and sends callbacks over HTTP, while
 * the sign-in runs on another thread where the two must overlap.
 */
#include "core/client/accounts/browser_login.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "net/http_client.hpp"
#include "sign_in_fragment.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

using test::fragmentValues;

// The callbacks go to the loopback address of this machine, so a configured proxy must not come in
// between.
HttpClientOptions directOptions() {
  HttpClientOptions options;
  options.proxy = ProxyMode::None;
  return options;
}

// Plays the browser: receives the address, then calls the callback as told.
class TestBrowser {
 public:
  // The sign-in may call this from another thread than the one reading the address, hence the
  // lock. The address is set before the promise, so it is available once waitOpened returns true.
  // A promise takes one value, so opening the page twice would throw.
  void open(const std::string& address) {
    std::lock_guard lock(mu_);
    address_ = address;
    opened_.set_value();
  }
  // Waits until the sign-in opened the page; false after `timeout`.
  bool waitOpened(std::chrono::milliseconds timeout) {
    return openedFuture_.wait_for(timeout) == std::future_status::ready;
  }
  std::string address() {
    std::lock_guard lock(mu_);
    return address_;
  }
  std::string port() { return fragmentValues(address())["port"]; }
  std::string state() { return fragmentValues(address())["state"]; }

  // host overrides the Host header, which lets a test reach the listener under a name or port it
  // should refuse.
  Result<HttpResponse> callback(const std::string& query, std::optional<std::string> host = std::nullopt) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + port() + "/callback?" + query;
    if (host) request.headers.set("Host", *host);
    request.timeLimit = 5s;
    return http_.send(Context::background(), std::move(request));
  }

 private:
  std::mutex mu_;
  std::string address_;
  std::promise<void> opened_;
  // Must stay below opened_: members are initialised in declaration order, and this one takes its
  // future from that promise.
  std::future<void> openedFuture_ = opened_.get_future();
  HttpClient http_{directOptions()};
};

// The accepted code length is 43; the refused callbacks below try 42 and 44 characters.
const std::string kCode(43, 'c');

TEST(BrowserLogin, Values) {
  auto a = secret();
  // This length fits 32 bytes in unpadded Base64, since 256 bits at 6 bits a character round up to
  // 43.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(a, secret());
  // S256 of a verifier, computed independently (unpadded URL-safe Base64 of its SHA-256).
  EXPECT_EQ(loginChallenge("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk"), "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc");
  // The values follow the #, a part that browsers do not send to the server, so the page itself
  // has to read them.
  EXPECT_EQ(signInPageAddress("https://auth.example", "CH", 5123, "ST"),
            "https://auth.example/register#challenge=CH&port=5123&state=ST");
}

TEST(BrowserLogin, ExchangesTheFirstValidCodeAndAnswersThePage) {
  TestBrowser browser;
  // Lets the test hold the exchange open until the second callback has been answered.
  std::promise<void> secondCallbackDone;
  std::string exchangedCode, exchangedVerifier;
  std::uint16_t exchangedPort = 0;
  int exchanges = 0;
  auto exchange = [&](const Context&, const std::string& code, const std::string& verifier,
                      std::uint16_t port) -> Result<std::string> {
    ++exchanges;
    exchangedCode = code;
    exchangedVerifier = verifier;
    exchangedPort = port;
    // A second valid callback while the exchange runs still gets the page and changes nothing.
    secondCallbackDone.get_future().wait_for(5s);
    return std::string("token-1");
  };
  auto login = std::async(std::launch::async, [&] {
    // The future from std::async waits for its task when destroyed, so if an assertion leaves the
    // test early, this limit still ends the sign-in. The page is never loaded, as the opener only
    // records its address.
    return browserLogin(Context::background().withTimeout(20s), "http://127.0.0.1:1",
                        [&](const std::string& a) { browser.open(a); }, exchange);
  });
  ASSERT_TRUE(browser.waitOpened(5s));
  auto values = fragmentValues(browser.address());
  EXPECT_TRUE(browser.address().starts_with("http://127.0.0.1:1/register#challenge="));

  // Refused callbacks: the sign-in keeps waiting.
  struct Refused {
    std::string query;
    std::optional<std::string> host;
  };
  // The first two rows carry a valid state and code, so only the Host header can cause the
  // refusal: one uses another name, the other lacks the port.
  const Refused refused[] = {
      {"state=" + values["state"] + "&code=" + kCode, "localhost:" + values["port"]},
      {"state=" + values["state"] + "&code=" + kCode, "127.0.0.1"},
      {"state=wrong&code=" + kCode, std::nullopt},
      {"state=" + values["state"] + "&code=" + kCode.substr(1), std::nullopt},
      {"state=" + values["state"] + "&code=" + kCode + "x", std::nullopt},
      {"state=" + values["state"], std::nullopt},
  };
  for (const auto& r : refused) {
    auto answer = browser.callback(r.query, r.host);
    ASSERT_TRUE(answer.has_value()) << r.query;
    EXPECT_EQ(answer->status, 400) << r.query << " host " << r.host.value_or("(default)");
    EXPECT_EQ(answer->text(), "Invalid login request");
  }
  // Waiting for 0 ms only polls; a timeout means the sign-in has not returned after the six
  // refusals.
  EXPECT_EQ(login.wait_for(0ms), std::future_status::timeout);

  auto first = browser.callback("state=" + values["state"] + "&code=" + kCode);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(first->headers.get("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(first->headers.get("Referrer-Policy").value_or(""), "no-referrer");
  EXPECT_EQ(first->headers.get("Content-Length").value_or(""), std::to_string(first->body.size()));
  for (const char* text : {"Код входа получен", "Вернитесь в Mervik",
                           "Переключитесь обратно в приложение Mervik, чтобы продолжить.", "Эту вкладку можно закрыть."}) {
    EXPECT_NE(first->text().find(text), std::string_view::npos) << text;
  }
  EXPECT_EQ(first->text().find("<script"), std::string_view::npos);

  // The code differs from the first one, so the check of exchangedCode would notice if this
  // callback had replaced it.
  auto second = browser.callback("state=" + values["state"] + "&code=" + std::string(43, 'd'));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  secondCallbackDone.set_value();

  auto token = login.get();
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(*token, "token-1");
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(exchangedCode, kCode);
  // The page received only the challenge, and the exchange gets the verifier it was derived from,
  // which ties the two ends of one sign-in together.
  EXPECT_EQ(loginChallenge(exchangedVerifier), values["challenge"]);
  EXPECT_EQ(std::to_string(exchangedPort), values["port"]);
  // The state travels in the page address and the callback, so it must not double as the verifier.
  EXPECT_NE(values["state"], exchangedVerifier);

  // The listener is gone once the sign-in returned.
  auto after = browser.callback("state=" + values["state"] + "&code=" + kCode);
  // No value means the request itself failed, unlike a refused callback, which is answered with
  // status 400.
  EXPECT_FALSE(after.has_value());
}

TEST(BrowserLogin, CancellingClosesTheListener) {
  TestBrowser browser;
  Context ctx = Context::background().withCancel();
  bool exchanged = false;
  auto login = std::async(std::launch::async, [&] {
    return browserLogin(ctx, "http://127.0.0.1:1", [&](const std::string& a) { browser.open(a); },
                        [&](const Context&, const std::string&, const std::string&, std::uint16_t) -> Result<std::string> {
                          exchanged = true;
                          return std::string("t");
                        });
  });
  ASSERT_TRUE(browser.waitOpened(5s));
  // Cancelling after the page was opened hits the sign-in while it waits for a callback, which in
  // this test never comes.
  ctx.cancel();
  ASSERT_EQ(login.wait_for(5s), std::future_status::ready);
  auto result = login.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is(result.error(), errCanceled));
  EXPECT_FALSE(exchanged);
  EXPECT_FALSE(browser.callback("state=" + browser.state() + "&code=" + kCode).has_value());
}

TEST(BrowserLogin, TimeLimitEndsTheWait) {
  TestBrowser browser;
  // This runs on the test thread with no callback sent, so only the 200 ms limit can end it, with
  // an error distinct from cancelling.
  auto result = browserLogin(Context::background().withTimeout(200ms), "http://127.0.0.1:1",
                             [&](const std::string& a) { browser.open(a); },
                             [](const Context&, const std::string&, const std::string&, std::uint16_t) -> Result<std::string> {
                               return std::string("t");
                             });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is(result.error(), errDeadlineExceeded));
}

}  // namespace
}  // namespace mervik
