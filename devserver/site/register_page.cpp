// The browser sign-in page "/register": the client opens it with the challenge, its loopback port
// and its state in the fragment; the page signs the user in (e-mail and password, with the
// authenticator step when enabled, or an account this browser used before) and sends the browser
// to http://127.0.0.1:<port>/callback with the state and a one-time code, which the client then
// exchanges with its verifier ("/api/desktop/exchange").

#include <boost/json.hpp>

#include "devserver/json_util.hpp"
#include "devserver/site/website.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace mervik::devserver {

namespace json = boost::json;

namespace {

// Serves the sign-in page and answers its JSON requests. A sign-in starts with a password or with
// an account remembered through the browser cookie; if the account has a second factor, the reply
// is a ticket that the page sends back with the authenticator code. Each path ends in
// browserCodeLocked(), which issues the code for the desktop client. The handlers share the
// account, ticket, browser and code maps under mu_, and the functions ending in Locked expect the
// caller to hold it.
constexpr std::string_view kCookieName = "mervik_browser";

// The script reads challenge, port and state from the fragment, which browsers do not send to the
// server, so post() adds challenge and port to each request body. The state never goes to the
// server; finish() hands it straight to the loopback address. step() handles both kinds of reply:
// "code" ends the sign-in, while "totpRequired" stores the ticket and swaps the forms. Field names
// and paths here must match the handlers below.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Вход в Mervik</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #121418; color: #e8e4df; font: 15px/1.45 system-ui, sans-serif; }
  main { width: 340px; padding: 28px; background: #1b1e24; border-radius: 14px; box-shadow: 0 12px 40px #0008; }
  h1 { margin: 0 0 4px; font-size: 22px; } h1 span { color: #ff9e71; }
  p { margin: 0 0 18px; color: #a9a39c; }
  label { display: block; margin: 12px 0 4px; color: #c9c3bc; font-size: 13px; }
  input { box-sizing: border-box; width: 100%; padding: 9px 11px; border: 1px solid #343842; border-radius: 8px;
          background: #121418; color: inherit; font: inherit; }
  button { width: 100%; margin-top: 16px; padding: 10px; border: 0; border-radius: 8px; background: #ff9e71;
           color: #1b1e24; font: inherit; font-weight: 600; cursor: pointer; }
  button.account { background: #2a2e37; color: inherit; text-align: left; font-weight: 400; }
  button:disabled { opacity: .6; cursor: default; }
  #error { min-height: 20px; margin-top: 12px; color: #ff8a80; }
  .hidden { display: none; }
</style>
</head>
<body>
<main>
  <h1><span>●</span> Mervik</h1>
  <p id="hint">Войдите, чтобы продолжить в приложении.</p>
  <section id="saved" class="hidden"><label>Сохранённые аккаунты</label><div id="accounts"></div></section>
  <form id="login">
    <label for="email">Почта</label><input id="email" type="email" autocomplete="username" required>
    <label for="password">Пароль</label><input id="password" type="password" autocomplete="current-password" required>
    <button id="submit" type="submit">Войти</button>
  </form>
  <form id="second" class="hidden">
    <label for="code">Код аутентификатора или резервный код</label><input id="code" autocomplete="one-time-code" required>
    <button type="submit">Подтвердить вход</button>
  </form>
  <div id="error" role="alert"></div>
</main>
<script>
"use strict";
const params = new URLSearchParams(location.hash.slice(1));
const challenge = params.get("challenge") || "";
const port = Number(params.get("port") || "0");
const state = params.get("state") || "";
const $ = (id) => document.getElementById(id);
let ticket = "";

function showError(text) { $("error").textContent = text; }
function finish(code) {
  location.href = "http://127.0.0.1:" + port + "/callback?state=" + encodeURIComponent(state) +
                  "&code=" + encodeURIComponent(code);
}
async function post(path, body) {
  const answer = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                                     body: JSON.stringify(Object.assign({ challenge, port }, body)) });
  let data = {};
  try { data = await answer.json(); } catch (e) {}
  if (!answer.ok) throw new Error(data.error || "Не удалось войти. Попробуйте ещё раз");
  return data;
}
async function step(path, body) {
  showError("");
  try {
    const data = await post(path, body);
    if (data.code) return finish(data.code);
    if (data.totpRequired) {
      ticket = data.ticket;
      $("login").classList.add("hidden");
      $("saved").classList.add("hidden");
      $("second").classList.remove("hidden");
      $("code").focus();
    }
  } catch (e) { showError(e.message); }
}

if (!/^[A-Za-z0-9_-]{43}$/.test(challenge) || !(port >= 1 && port <= 65535) || !state) {
  $("login").classList.add("hidden");
  $("hint").textContent = "Ссылка для входа неполная. Начните вход в приложении Mervik заново.";
} else {
  $("login").addEventListener("submit", (e) => {
    e.preventDefault();
    step("/register/login", { email: $("email").value, password: $("password").value });
  });
  $("second").addEventListener("submit", (e) => {
    e.preventDefault();
    step("/register/login", { ticket, code: $("code").value.trim() });
  });
  if (params.get("choose") === "1") {
    fetch("/register/accounts").then((r) => r.json()).then((data) => {
      for (const account of data.accounts || []) {
        const button = document.createElement("button");
        button.className = "account";
        button.type = "button";
        button.textContent = account.email;
        button.addEventListener("click", () => step("/register/choose", { account: account.id }));
        $("accounts").appendChild(button);
      }
      if ((data.accounts || []).length) $("saved").classList.remove("hidden");
    }).catch(() => {});
  }
}
</script>
</body>
</html>
)HTML";

// The script shows the "error" field to the user as it is, so the texts are in the language of the
// page.
WebResponse pageError(int status, std::string_view text) { return jsonResponse(status, json::object{{"error", text}}); }

// The same rule as the regular expression in the page script; change both together.
bool validChallenge(std::string_view c) {
  if (c.size() != 43) return false;
  for (char ch : c) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_')) {
      return false;
    }
  }
  return true;
}

// Goes through every Cookie header and returns the first value stored under kCookieName, or an
// empty string when there is none. Callers treat empty as an unknown browser.
std::string cookieValue(const WebRequest& request) {
  for (const auto& field : request.headers) {
    if (!equalsIgnoreCase(field.name, "Cookie")) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      auto end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // The test for '=' right after the name keeps a longer name, such as mervik_browser2, from
      // matching.
      if (pair.starts_with(kCookieName) && pair.size() > kCookieName.size() && pair[kCookieName.size()] == '=') {
        return std::string(pair.substr(kCookieName.size() + 1));
      }
    }
  }
  return {};
}

}  // namespace

// The order matters: the origin check stands before both POST routes, so neither handler repeats
// it. A known path with the wrong method ends in the 404.
WebResponse Website::handleRegister(const WebRequest& request) {
  if (request.path == "/register" && (request.method == "GET" || request.method == "HEAD")) return registerPage();
  if (request.path == "/register/accounts" && request.method == "GET") return registerAccounts(request);
  if (request.method == "POST" && !originAllowed(request)) return pageError(403, "Запрос с другого сайта отклонён");
  if (request.path == "/register/login" && request.method == "POST") return registerLogin(request);
  if (request.path == "/register/choose" && request.method == "POST") return registerChoose(request);
  return WebResponse::text(404, "not found\n");
}

WebResponse Website::registerPage() const {
  WebResponse r = WebResponse::text(200, kPage, "text/html; charset=utf-8");
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Referrer-Policy", "no-referrer");
  // Keeps other sites from showing the password form inside a frame.
  r.headers.set("X-Frame-Options", "DENY");
  return r;
}

// Issues a code bound to the account, challenge and port. Only its hash is kept, so the plain code
// exists just in the reply. The entry goes into the browserCodes_ map and nothing is added to
// batch_, so this call by itself needs no commit.
std::string Website::browserCodeLocked(const std::string& accountId, const std::string& challenge, std::int64_t port) {
  const std::string code = randomToken();
  const std::int64_t now = clock_.unixSeconds();
  // Expired codes are cleared whenever a new one is issued, which keeps abandoned sign-ins from
  // piling up.
  std::erase_if(browserCodes_, [now](const auto& entry) { return entry.second.expires <= now; });
  browserCodes_[sha256Hex(code)] = {accountId, challenge, port, now + kBrowserCodeLifetime};
  return code;
}

// Adds the account to the browser's remembered list and returns the cookie value to send. The
// record is only queued in batch_, so the caller has to call commitLocked() afterwards.
std::string Website::browserCookieLocked(const WebRequest& request, const std::string& accountId) {
  std::string cookie = cookieValue(request);
  // A cookie is reused only if its hash is already known; any other value is replaced by a fresh
  // token, so a client cannot choose its own.
  if (cookie.empty() || !browsers_.contains(sha256Hex(cookie))) cookie = randomToken();
  auto& accounts = browsers_[sha256Hex(cookie)];
  accounts.insert(accountId);
  json::array list;
  for (const auto& id : accounts) list.emplace_back(id);
  // The whole list is written each time, under the hash and not the cookie itself.
  batch_.put("browser", sha256Hex(cookie), serializeJson(json::object{{"accounts", std::move(list)}}));
  return cookie;
}

// A missing cookie and an unknown one both give an empty list, not an error.
std::vector<std::string> Website::browserAccountsLocked(const WebRequest& request) const {
  const std::string cookie = cookieValue(request);
  if (cookie.empty()) return {};
  auto it = browsers_.find(sha256Hex(cookie));
  if (it == browsers_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

WebResponse Website::registerAccounts(const WebRequest& request) {
  std::lock_guard lock(mu_);
  json::array list;
  for (const auto& id : browserAccountsLocked(request)) {
    auto it = accounts_.find(id);
    // Remembered ids can outlive their account; those are left out of the list.
    if (it != accounts_.end()) list.push_back(json::object{{"id", id}, {"email", it->second.email}});
  }
  return jsonResponse(200, json::object{{"accounts", std::move(list)}});
}

// Handles both forms of the page: a body with a ticket is the second step, one without it is
// e-mail and password. Both branches set accountId, and the shared end issues cookie and code.
WebResponse Website::registerLogin(const WebRequest& request) {
  auto body = parseObject(request.body, 16384);
  if (!body) return pageError(400, "Некорректный запрос");
  const std::string challenge = getString(*body, "challenge");
  const auto port = getInt(*body, "port");
  // Checked again here because a request need not come from the page script.
  if (!validChallenge(challenge) || !port || *port < 1 || *port > 65535) {
    return pageError(400, "Ссылка для входа неполная. Начните вход в приложении заново");
  }
  const std::string ticketId = getString(*body, "ticket");
  const std::int64_t now = clock_.unixSeconds();

  std::lock_guard lock(mu_);
  std::string accountId;
  if (!ticketId.empty()) {
    auto it = tickets_.find(ticketId);
    // The account is looked up too, as it may have gone since the ticket was issued; at() below
    // relies on that.
    if (it == tickets_.end() || it->second.kind != Ticket::Kind::SecondFactor || it->second.expires <= now ||
        !accounts_.contains(it->second.accountId)) {
      return pageError(410, "Время истекло. Начните вход заново");
    }
    SiteAccount& account = accounts_.at(it->second.accountId);
    // Tested before the code is looked at, so an attempt made during the wait never reaches
    // acceptSecondFactorLocked().
    if (account.totpRetryAfter > now) {
      return pageError(429, "Слишком много попыток. Попробуйте через " +
                                std::to_string(account.totpRetryAfter - now) + " сек.");
    }
    const bool accepted = acceptSecondFactorLocked(account, getString(*body, "code"));
    // Saved and committed before the result is examined, so that what acceptSecondFactorLocked()
    // changed in the account is kept after a refusal as well.
    saveAccountLocked(account);
    commitLocked();
    if (!accepted) return pageError(403, "Неверный или уже использованный код");
    accountId = account.id;
    // The ticket is used up only by a correct code. After a wrong one it stays valid until it
    // expires, so the user can retry without the password.
    tickets_.erase(it);
  } else {
    auto email = normalizeEmail(getString(*body, "email"));
    if (!email) return pageError(400, "Проверьте адрес электронной почты");
    // Creates an entry for unknown addresses too, so the limit behaves the same whether or not the
    // account exists.
    auto& throttle = loginThrottle_[*email];
    if (throttle.retryAfter > now) {
      return pageError(429, "Слишком много попыток. Попробуйте через " + std::to_string(throttle.retryAfter - now) + " сек.");
    }
    auto id = accountByEmail_.find(*email);
    // An unknown address and a wrong password get the same answer. The end() test must come first
    // because the iterator is dereferenced after it.
    if (id == accountByEmail_.end() || !checkPasswordLocked(accounts_.at(id->second), getString(*body, "password"))) {
      // The fifth failure at time 1000 blocks until 1030. The counter is not reset when the wait
      // ends, so each further wrong password blocks for 30 seconds again; a correct one clears it.
      if (++throttle.failures >= 5) throttle.retryAfter = now + 30;
      return pageError(403, "Неверная почта или пароль");
    }
    throttle = {};
    // The password alone yields just a ticket here: no cookie is set and no code is issued until
    // the second step succeeds.
    if (accounts_.at(id->second).totpEnabled) {
      const std::string ticket = randomToken();
      Ticket next;
      next.kind = Ticket::Kind::SecondFactor;
      next.accountId = id->second;
      next.expires = now + kTicketLifetime;
      tickets_[ticket] = std::move(next);
      return jsonResponse(200, json::object{{"ticket", ticket}, {"totpRequired", true}});
    }
    accountId = id->second;
  }
  // Reached after every required factor has passed, so an account is remembered only after a
  // complete sign-in.
  const std::string cookie = browserCookieLocked(request, accountId);
  const std::string code = browserCodeLocked(accountId, challenge, *port);
  // Writes the browser record queued by browserCookieLocked().
  commitLocked();
  WebResponse r = jsonResponse(200, json::object{{"code", code}});
  // The path limits the cookie to the /register routes, and HttpOnly hides it from the page
  // script, which gets the accounts from /register/accounts instead. Max-Age is 365 days.
  r.headers.set("Set-Cookie", std::string(kCookieName) + "=" + cookie +
                                  "; Path=/register; Max-Age=31536000; HttpOnly; SameSite=Strict");
  return r;
}

// Signs in without a password; the browser cookie takes its place. It neither changes the
// remembered list nor renews the cookie.
WebResponse Website::registerChoose(const WebRequest& request) {
  auto body = parseObject(request.body, 16384);
  if (!body) return pageError(400, "Некорректный запрос");
  const std::string challenge = getString(*body, "challenge");
  const auto port = getInt(*body, "port");
  const std::string accountId = getString(*body, "account");
  if (!validChallenge(challenge) || !port || *port < 1 || *port > 65535) {
    return pageError(400, "Ссылка для входа неполная. Начните вход в приложении заново");
  }
  std::lock_guard lock(mu_);
  const auto known = browserAccountsLocked(request);
  // The id comes from the request body, so it must be on the list stored for this cookie and still
  // exist; at() below depends on the latter.
  if (std::find(known.begin(), known.end(), accountId) == known.end() || !accounts_.contains(accountId)) {
    return pageError(403, "Этот аккаунт не сохранён в браузере. Войдите с паролем");
  }
  if (accounts_.at(accountId).totpEnabled) {
    // A saved account still passes the second factor.
    const std::string ticket = randomToken();
    Ticket next;
    next.kind = Ticket::Kind::SecondFactor;
    next.accountId = accountId;
    next.expires = clock_.unixSeconds() + kTicketLifetime;
    // The page sends this ticket to /register/login, so registerLogin() finishes the sign-in.
    tickets_[ticket] = std::move(next);
    return jsonResponse(200, json::object{{"ticket", ticket}, {"totpRequired", true}});
  }
  const std::string code = browserCodeLocked(accountId, challenge, *port);
  return jsonResponse(200, json::object{{"code", code}});
}

}  // namespace mervik::devserver
