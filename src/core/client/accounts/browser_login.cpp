#include "core/client/accounts/browser_login.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "net/web_listener.hpp"
#include "util/base64.hpp"
#include "util/crypto/sha256.hpp"
#include "util/random.hpp"

namespace mervik {
namespace {

constexpr std::size_t kCodeLength = 43;

// The answer to a valid callback: self-contained (no scripts, inline styles), so it works
// whatever the browser allows for a page on 127.0.0.1.
constexpr std::string_view kReturnPage = R"(<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Mervik — код входа получен</title>
</head>
<body style="margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#121418;color:#e8eaf0;font-family:'Segoe UI',system-ui,sans-serif">
<main style="max-width:420px;padding:40px 36px;border-radius:16px;background:#1b1e24;box-shadow:0 12px 40px rgba(0,0,0,.45);text-align:center">
<div style="display:flex;align-items:center;justify-content:center;gap:10px;margin-bottom:28px">
<svg width="34" height="34" viewBox="0 0 34 34" aria-hidden="true"><rect width="34" height="34" rx="9" fill="#5b8cff"/><path d="M8 24V10l9 8 9-8v14" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/></svg>
<span style="font-size:22px;font-weight:600;letter-spacing:.3px">Mervik</span>
</div>
<svg width="96" height="96" viewBox="0 0 96 96" aria-hidden="true" style="margin-bottom:20px"><circle cx="48" cy="48" r="44" fill="#1f2a44"/><circle cx="48" cy="48" r="30" fill="#5b8cff" opacity=".18"/><path d="M33 49l10 10 20-22" fill="none" stroke="#7ea6ff" stroke-width="6" stroke-linecap="round" stroke-linejoin="round"/></svg>
<h1 style="margin:0 0 10px;font-size:24px;font-weight:600">Код входа получен</h1>
<h2 style="margin:0 0 8px;font-size:17px;font-weight:500;color:#7ea6ff">Вернитесь в Mervik</h2>
<p style="margin:0 0 18px;line-height:1.5;color:#b8bdca">Переключитесь обратно в приложение Mervik, чтобы продолжить.</p>
<p style="margin:0;font-size:13px;color:#7d8394">Эту вкладку можно закрыть.</p>
</main>
</body>
</html>
)";

// Carries the first valid code from the callback handler to the waiting sign-in.
struct CodeSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> code;
  bool pageSent = false;  // the return page of the first code reached the browser
};

// How long the return page of the code may still take to reach the browser once the code is in.
constexpr std::chrono::seconds kPageFlushWait{1};

}  // namespace

const Error errLoginListener("Не удалось открыть локальный адрес для входа");

std::string secret() {
  return base64Encode(randomBytes(32), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

std::string loginChallenge(std::string_view verifier) {
  return base64Encode(sha256(asBytes(verifier)), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

std::string signInPageAddress(std::string_view authOrigin, std::string_view challenge, std::uint16_t port,
                              std::string_view state) {
  // The values are unpadded URL-safe Base64 and digits, which query encoding leaves as they are.
  std::string out(authOrigin);
  out += "/register#challenge=";
  out += challenge;
  out += "&port=" + std::to_string(port);
  out += "&state=";
  out += state;
  return out;
}

namespace {

// Answers the browser's one request, GET /callback?state=…&code=… (HEAD is treated as GET);
// everything else is refused.
class CallbackService final : public WebService {
 public:
  CallbackService(std::string state, std::shared_ptr<CodeSlot> slot) : state_(std::move(state)), slot_(std::move(slot)) {}

  // Set before the listener starts: the Host header must name the port it listens on.
  const WebListener* listener = nullptr;

  RequestScreen screen(const WebRequest& head) override {
    RequestScreen screen;
    if (head.path != "/callback") {
      screen.answer = WebResponse::text(404, "not found\n");
    } else if (head.method != "GET" && head.method != "HEAD") {
      screen.answer = WebResponse::text(405, "method not allowed\n");
      screen.answer->headers.set("Allow", "GET");
    }
    return screen;
  }

  WebResponse handle(WebRequest request) override {
    const std::string host = "127.0.0.1:" + std::to_string(listener->port());
    auto gotState = request.queryValue("state");
    auto code = request.queryValue("code");
    if (request.headers.get("Host").value_or("") != host || !gotState || *gotState != state_ || !code ||
        code->size() != kCodeLength) {
      return WebResponse::text(400, "Invalid login request");
    }
    bool first = false;
    {
      std::lock_guard lock(slot_->mu);
      if (!slot_->code) {
        slot_->code = std::string(*code);
        first = true;
        slot_->cv.notify_all();
      }
    }
    auto response = WebResponse::text(200, kReturnPage, "text/html; charset=utf-8");
    response.headers.set("Cache-Control", "no-store");
    response.headers.set("Referrer-Policy", "no-referrer");
    if (first) {
      response.onSent = [slot = slot_] {
        std::lock_guard lock(slot->mu);
        slot->pageSent = true;
        slot->cv.notify_all();
      };
    }
    return response;
  }

  UpgradeDecision upgrade(const WebRequest&) override {
    UpgradeDecision refused;
    refused.refusal = WebResponse::text(404, "not found\n");
    return refused;
  }

 private:
  const std::string state_;
  const std::shared_ptr<CodeSlot> slot_;
};

}  // namespace

Result<std::string> browserLogin(const Context& ctx, std::string_view authOrigin,
                                 const std::function<void(const std::string& address)>& open,
                                 const ExchangeCode& exchange) {
  WebListenerOptions options;
  options.address = "127.0.0.1";
  options.ioThreads = 1;
  options.workerThreads = 2;
  options.headerTimeLimit = std::chrono::seconds(5);

  const std::string state = secret();
  const std::string verifier = secret();
  auto slot = std::make_shared<CodeSlot>();
  CallbackService service(state, slot);
  WebListener server(options, service);
  service.listener = &server;
  if (!server.start()) return fail(errLoginListener);
  const std::uint16_t port = server.port();

  open(signInPageAddress(authOrigin, loginChallenge(verifier), port, state));

  std::string code;
  {
    std::unique_lock lock(slot->mu);
    if (!ctx.wait(slot->cv, lock, [&] { return slot->code.has_value(); })) {
      lock.unlock();
      server.stop();
      return fail(ctx.err().value_or(errCanceled));
    }
    code = *slot->code;
  }
  auto token = exchange(ctx, code, verifier, port);
  {
    // Stopping the server cuts open connections: let the return page finish first.
    std::unique_lock lock(slot->mu);
    Context flush = ctx.withTimeout(kPageFlushWait);
    flush.wait(slot->cv, lock, [&] { return slot->pageSent; });
  }
  return token;
}

}  // namespace mervik
