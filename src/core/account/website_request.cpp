/*
 * Performs each website request of the account operations and turns its outcome into a JSON object
 * or a user-facing error. The endpoint name selects the origin, how much of the body is kept and
 * which error texts apply. While the transfer runs, the header callback records the status and
 * sets the byte limit, then the body callback collects up to that limit. Only afterwards are
 * transport failure, status and JSON judged, in that order.
 */
#include "core/account/website_request.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/account/detail/invalid_answer.hpp"
#include "core/account/device_name.hpp"
#include "core/account/shared_errors.hpp"
#include "net/http_client.hpp"
#include "util/json.hpp"

namespace mervik::website {
namespace {

// Stops reading a body once enough of it is kept; never leaves this file.
const Error errBodyRead("website answer read far enough");

// One client for the whole process, built on the first call; the language makes that
// initialisation thread-safe. With redirects off, a 3xx answer reaches request() as a non-200
// status and becomes an error, so token and body are not sent on to another address.
HttpClient& sharedClient() {
  static HttpClient client([] {
    HttpClientOptions options;
    options.proxy = ProxyMode::FromEnvironment;
    options.followRedirects = false;
    options.timeLimit = kWebsiteTimeLimit;
    return options;
  }());
  return client;
}

std::string waitText(const HttpHeaders& headers) { return std::to_string(retryAfterSeconds(headers)); }

struct StatusMessage {
  std::string_view endpoint;
  int status;
  std::string_view message;
};

// Each endpoint and status appears once, so the order does not matter.
constexpr StatusMessage kStatusMessages[] = {
    {"sessions", 403, "Нельзя завершить текущую сессию"},
    {"sessions", 404, "Сессия уже завершена"},
    {"totp", 422, "Укажите другой действующий адрес электронной почты"},
    {"totp", 428, "Сначала подтвердите резервную почту. При необходимости обновите приложение"},
    {"totp", 503, "Не удалось отправить письмо. Повторите позже"},
    {"pin", 403, "Неверный PIN-код"},
    {"totp", 403, "Неверный или уже использованный код"},
    {"pin", 404, "Для защиты PIN-кодом требуется обновление сайта Mervik"},
    {"totp", 404, "Для двухфакторной аутентификации требуется обновление сайта Mervik"},
    {"totp", 409, "Двухфакторная аутентификация уже включена"},
    {"totp", 410, "Время настройки истекло. Закройте окно и начните настройку заново"},
};

// The order of the checks matters. A 503 for "pin" leaves at the first line, while a 503 for
// "totp" reaches the table and gets its mail text. A 401 means signing in again for every endpoint
// handled here, ahead of the table.
Error statusError(std::string_view endpoint, int status, const HttpHeaders& headers) {
  // A PIN must never be counted as wrong because the website is down or overloaded.
  if (endpoint == "pin" && (status == 408 || status >= 500)) return errWebsiteUnreachable;
  if (status == 401) return errReloginRequired;
  for (const auto& row : kStatusMessages) {
    if (row.endpoint == endpoint && row.status == status) return Error(std::string(row.message));
  }
  if (status == 429 && endpoint == "pin") {
    // errTooManyAttempts is attached as the cause, so callers can still recognise it although the
    // text now includes the wait.
    return Error(errTooManyAttempts.text() + ". Попробуйте через " + waitText(headers) + " сек.", errTooManyAttempts);
  }
  if (status == 429 && endpoint == "totp") {
    return Error("Слишком много попыток. Попробуйте через " + waitText(headers) + " сек.");
  }
  return Error("Сайт Mervik не смог подтвердить вход");
}

// How many body bytes of an answer with `status` are worth keeping.
std::size_t keptBodyBytes(std::string_view endpoint, int status, Answer answer) {
  // Only the e-mail endpoint explains its failures in the body; elsewhere the status is enough and
  // nothing is kept.
  if (status != 200) return endpoint == "email" ? kEmailErrorLimit : 0;
  if (answer == Answer::None) return 0;
  return endpoint == "sessions" ? kSessionsAnswerLimit : kAnswerLimit;
}

}  // namespace

// Never returns less than 1, so the wait shown to the user is always positive.
std::int64_t retryAfterSeconds(const HttpHeaders& headers) {
  auto value = headers.get("Retry-After");
  if (!value) return 1;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  // The whole value must be a number: "30" gives 30, while "30s", an HTTP date, an overflowing
  // number, "0" and "-5" all give 1.
  if (ec != std::errc() || end != value->data() + value->size() || seconds < 2) return 1;
  return seconds;
}

Error emailLoginError(int status, const HttpHeaders& headers, std::string_view body) {
  std::string code;
  // A body that is not a JSON object leaves the code empty; it then matches no row and the status
  // decides.
  if (auto parsed = parseJson(body.substr(0, kEmailErrorLimit)); parsed && parsed->is_object()) {
    code = std::string(memberString(parsed->get_object(), "error").value_or(""));
  }
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"mail", "Не удалось отправить письмо. Повторите через минуту"},
      {"email", "Проверьте адрес электронной почты"},
      {"noEmail", "Резервная почта не привязана. Используйте резервный код"},
      {"password", "Пароль должен содержать от 10 до 128 символов"},
      {"registered", "Почта уже подтверждена. Войдите со своим паролем"},
      {"credentials", "Неверная почта или пароль"},
  };
  // A known code wins over the status: a 403 with "password" reports the password rule, not a
  // wrong code.
  for (const auto& [name, message] : kCodes) {
    if (code == name) return Error(std::string(message));
  }
  // Here 401 means that this sign-in attempt ran out, so it does not become errReloginRequired as
  // in statusError.
  switch (status) {
    case 401:
    case 410:
      return Error("Время истекло. Запросите новый код или начните вход заново");
    case 403:
      return Error("Неверный или уже использованный код");
    case 404:
      return Error("Для входа по почте требуется обновление сайта Mervik");
    case 429:
      return Error("Повторите через " + waitText(headers) + " сек.");
    default:
      return Error("Не удалось подтвердить вход. Попробуйте ещё раз");
  }
}

Result<boost::json::object> request(const Context& ctx, const Service& service, std::string_view endpoint,
                                    std::string_view token, std::optional<boost::json::object> body, Answer answer,
                                    const WebsiteOptions& options) {
  const std::string origin = baseOrigin(service, endpoint);
  HttpRequest http;
  http.url = origin + "/api/desktop/" + std::string(endpoint);
  http.timeLimit = options.timeLimit;
  // The presence of a body, even an empty object, makes this a POST. The Origin header repeats the
  // origin the request is sent to, which may be the sign-in host and not service.Origin.
  if (body) {
    http.method = "POST";
    http.body = toBytes(serializeJson(*body));
    http.headers.add("Content-Type", "application/json");
    http.headers.add("Origin", origin);
  }
  http.headers.add("X-Mervik-Device", encodedDeviceName());
  if (!token.empty()) http.headers.add("Authorization", "Bearer " + std::string(token));

  // Both callbacks below write to these locals by reference, so they must not run after this
  // function returns.
  int status = 0;
  HttpHeaders headers;
  std::size_t keep = 0;
  std::string kept;
  bool cut = false;
  http.onHeaders = [&](int s, const HttpHeaders& h) -> Result<void> {
    status = s;
    headers = h;
    keep = keptBodyBytes(endpoint, status, answer);
    return {};
  };
  // Beyond what is kept the transfer stops: the rest of the body is never read.
  http.bodySink = [&](ByteView chunk) -> Result<void> {
    // Cannot wrap around, since kept never grows past keep. With keep 100 and 90 bytes held, a
    // chunk of 30 adds 10 and stops the transfer; a chunk of 10 fits exactly and leaves cut false.
    // With keep 0, the first non-empty chunk stops it.
    const std::size_t room = keep - kept.size();
    kept.append(asText(chunk.first(std::min(room, chunk.size()))));
    if (chunk.size() <= room) return {};
    cut = true;
    return fail(errBodyRead);
  };

  auto sent = sharedClient().send(ctx, std::move(http));
  // A request ended by its context (sign-in cancelled, client closing) got no answer either: the
  // caller looks at its own context when it has to tell the two apart.
  if (!sent && !is(sent.error(), errBodyRead)) return fail(errWebsiteUnreachable);

  // Reached also after a deliberate stop, because the status was recorded before any body byte
  // arrived.
  if (status != 200) {
    if (endpoint == "email") return fail(emailLoginError(status, headers, kept));
    return fail(statusError(endpoint, status, headers));
  }
  if (answer == Answer::None) return boost::json::object{};
  auto parsed = parseJson(kept);
  if (!parsed) {
    std::string why = parsed.error().text();
    // A truncated body usually shows up as a JSON syntax error, so the limit is named in the
    // cause.
    if (cut) why += " (only the first " + std::to_string(keep) + " bytes of the answer are read)";
    return fail(detail::invalidAnswer(std::move(why)));
  }
  // A JSON null counts as an object without members: Sessions() then returns an empty list, while
  // Exchange() finds no token and asks for a new sign-in.
  if (parsed->is_null()) return boost::json::object{};
  if (!parsed->is_object()) return fail(detail::invalidAnswer("the answer is not a JSON object"));
  return std::move(parsed->get_object());
}

}  // namespace mervik::website
