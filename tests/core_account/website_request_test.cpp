/*
 * Drives the operations of Service over real HTTP against a FakeWebsite and checks what goes out
 * and how each kind of answer or failure comes back. A table turns every operation into a call
 * that returns only its error, so the tests can pick one by name and treat them alike. Each test
 * scripts an answer for the endpoint, makes the call, then compares the error's text and, where
 * callers depend on it, its identity with a shared error. Failures fall into three groups: no
 * complete answer arrived, the status was not 200, or the body could not be decoded.
 */
#include "core/account/website_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "core/account/device_name.hpp"
#include "core/account/shared_errors.hpp"
#include "core_account/fake_website.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;
using test::FakeWebsite;
using test::background;
using test::FakeHttpReply;

// Runs one operation against `service` and keeps only its error (nullopt on success).
using Call = std::function<std::optional<Error>(const Service& service, const WebsiteOptions& options)>;

// Drops the value type of the result, so operations that return different types fit the one Call
// signature.
template <typename T>
std::optional<Error> errorOf(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Two operations can share an endpoint: Sessions reads "sessions" with GET and RevokeSession posts
// to it.
struct Operation {
  std::string name;
  std::string endpoint;
  Call call;
};

const std::vector<Operation>& operations() {
  // Built once on the first call and kept until the program ends, so the references that
  // operation() returns stay valid.
  static const std::vector<Operation> all = {
      {"EmailLogin", "email",
       [](const Service& s, const WebsiteOptions& o) {
         return errorOf(s.EmailLogin(background(), EmailRequest{"start", "a@example.org", "", "", ""}, o));
       }},
      {"Lookup", "session", [](const Service& s, const WebsiteOptions& o) { return errorOf(s.Lookup(background(), "tok", o)); }},
      {"Exchange", "exchange",
       [](const Service& s, const WebsiteOptions& o) { return errorOf(s.Exchange(background(), "c0de", "v3rifier", 53682, o)); }},
      {"Logout", "logout", [](const Service& s, const WebsiteOptions& o) { return errorOf(s.Logout(background(), "tok", o)); }},
      {"PIN", "pin",
       [](const Service& s, const WebsiteOptions& o) {
         return errorOf(s.PIN(background(), "tok", {{"action", "unlock"}, {"proof", "1234"}}, o));
       }},
      {"Sessions", "sessions", [](const Service& s, const WebsiteOptions& o) { return errorOf(s.Sessions(background(), "tok", o)); }},
      {"RevokeSession", "sessions",
       [](const Service& s, const WebsiteOptions& o) { return errorOf(s.RevokeSession(background(), "tok", "s-7", o)); }},
      {"TOTP", "totp",
       [](const Service& s, const WebsiteOptions& o) { return errorOf(s.TOTP(background(), "tok", "enable", "123456", o)); }},
  };
  return all;
}

const Operation& operation(std::string_view name) {
  for (const auto& op : operations()) {
    if (op.name == name) return op;
  }
  // A misspelt name in a test table fails the test with this text instead of passing unnoticed.
  throw std::logic_error("no operation " + std::string(name));
}

TEST(WebsiteRequest, EachOperationSendsItsRequest) {
  struct Expected {
    std::string operation;
    std::string method;
    // nullopt means the header must be missing altogether, not present and empty.
    std::optional<std::string> authorization;
    std::string body;  // exact bytes; empty for GET
  };
  // Bodies are compared byte for byte, so member order counts: Exchange takes code, verifier, port
  // but sends code, port, verifier. EmailLogin is called with three empty fields, and none of them
  // appears in its body.
  const Expected cases[] = {
      {"EmailLogin", "POST", std::nullopt, R"({"action":"start","email":"a@example.org"})"},
      {"Lookup", "GET", "Bearer tok", ""},
      {"Exchange", "POST", std::nullopt, R"({"code":"c0de","port":53682,"verifier":"v3rifier"})"},
      {"Logout", "POST", "Bearer tok", "{}"},
      {"PIN", "POST", "Bearer tok", R"({"action":"unlock","proof":"1234"})"},
      {"Sessions", "GET", "Bearer tok", ""},
      {"RevokeSession", "POST", "Bearer tok", R"({"id":"s-7"})"},
      {"TOTP", "POST", "Bearer tok", R"({"action":"enable","code":"123456"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    // onlyRequest fails when there is more than one request, so each case gets its own website.
    FakeWebsite website;
    const auto& op = operation(c.operation);
    // Status 418 ends every operation the same way, before any answer rule applies.
    website.answer(op.endpoint, 418, "{}");
    auto err = op.call(website.service(), {});
    ASSERT_TRUE(err.has_value());
    auto seen = website.onlyRequest();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/api/desktop/" + op.endpoint);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.headers.get("X-Mervik-Device"), encodedDeviceName());
    EXPECT_EQ(seen.headers.get("Authorization"), c.authorization);
    // A GET carries no body, so it must have neither a content type nor an Origin header.
    if (c.method == "POST") {
      EXPECT_EQ(seen.headers.get("Content-Type"), "application/json");
      EXPECT_EQ(seen.headers.get("Origin"), website.service().Origin);
    } else {
      EXPECT_FALSE(seen.headers.has("Content-Type"));
      EXPECT_FALSE(seen.headers.has("Origin"));
    }
  }
}

TEST(WebsiteRequest, DeviceNameIsPercentEncoded) {
  FakeWebsite website;
  website.answer("session", 401, "");
  ASSERT_TRUE(operation("Lookup").call(website.service(), {}).has_value());
  // The request is a temporary, so the header is copied into a string within the same statement. A
  // missing header becomes "" and fails the comparison with the encoded name.
  auto device = std::string(website.onlyRequest().headers.get("X-Mervik-Device").value_or(""));
  EXPECT_EQ(device, escapePathSegment(deviceName()));
  // The raw name has a space and parentheses (" (linux)") unless the host name is unknown.
  if (deviceName() != "linux") {
    EXPECT_TRUE(device.ends_with("%20%28linux%29")) << device;
  }
  // Holds for the fallback name as well: no raw space or parenthesis may reach the header.
  EXPECT_EQ(device.find_first_of(" ()"), std::string::npos);
}

TEST(WebsiteRequest, EmptyTokenSendsNoAuthorization) {
  FakeWebsite website;
  // An empty body is enough here, since Logout does not decode its answer.
  website.answer("logout", 200, "");
  ASSERT_TRUE(website.service().Logout(background(), "").has_value());
  EXPECT_FALSE(website.onlyRequest().headers.has("Authorization"));
}

TEST(WebsiteRequest, StatusMessages) {
  const std::string generic = "Сайт Mervik не смог подтвердить вход";
  struct Case {
    std::string operation;
    int status;
    std::string text;
    // When null, the error must not be any of the three shared errors checked below, even if its
    // text is right.
    const Error* identity = nullptr;  // the shared error the result must be
  };
  // The meaning of a status depends on the endpoint: 503 is a lost connection for PIN, a letter
  // that could not be sent for TOTP and a generic failure elsewhere. Sessions and RevokeSession
  // share an endpoint and so its messages for 403 and 404. For 429, PIN and TOTP give the same
  // text but only PIN gives errTooManyAttempts; the wait of 1 second comes from the missing
  // Retry-After header. Even 201 and 204 are failures, as 200 alone is success.
  const Case cases[] = {
      // The PIN endpoint treats server trouble as no connection.
      {"PIN", 408, errWebsiteUnreachable.text(), &errWebsiteUnreachable},
      {"PIN", 500, errWebsiteUnreachable.text(), &errWebsiteUnreachable},
      {"PIN", 503, errWebsiteUnreachable.text(), &errWebsiteUnreachable},
      {"PIN", 599, errWebsiteUnreachable.text(), &errWebsiteUnreachable},
      // 401 anywhere but the e-mail flow asks for a new sign-in.
      {"Lookup", 401, errReloginRequired.text(), &errReloginRequired},
      {"Exchange", 401, errReloginRequired.text(), &errReloginRequired},
      {"Logout", 401, errReloginRequired.text(), &errReloginRequired},
      {"PIN", 401, errReloginRequired.text(), &errReloginRequired},
      {"Sessions", 401, errReloginRequired.text(), &errReloginRequired},
      {"RevokeSession", 401, errReloginRequired.text(), &errReloginRequired},
      {"TOTP", 401, errReloginRequired.text(), &errReloginRequired},
      {"EmailLogin", 401, "Время истекло. Запросите новый код или начните вход заново"},
      {"Sessions", 403, "Нельзя завершить текущую сессию"},
      {"RevokeSession", 403, "Нельзя завершить текущую сессию"},
      {"RevokeSession", 404, "Сессия уже завершена"},
      {"Sessions", 404, "Сессия уже завершена"},
      {"TOTP", 422, "Укажите другой действующий адрес электронной почты"},
      {"TOTP", 428, "Сначала подтвердите резервную почту. При необходимости обновите приложение"},
      {"TOTP", 503, "Не удалось отправить письмо. Повторите позже"},
      {"PIN", 403, "Неверный PIN-код"},
      {"TOTP", 403, "Неверный или уже использованный код"},
      {"PIN", 404, "Для защиты PIN-кодом требуется обновление сайта Mervik"},
      {"TOTP", 404, "Для двухфакторной аутентификации требуется обновление сайта Mervik"},
      {"TOTP", 409, "Двухфакторная аутентификация уже включена"},
      {"TOTP", 410, "Время настройки истекло. Закройте окно и начните настройку заново"},
      {"PIN", 429, "Слишком много попыток. Попробуйте через 1 сек.", &errTooManyAttempts},
      {"TOTP", 429, "Слишком много попыток. Попробуйте через 1 сек."},
      // Everything else but 200.
      {"Lookup", 403, generic},
      {"Lookup", 404, generic},
      {"Lookup", 500, generic},
      {"Lookup", 201, generic},
      {"Lookup", 204, generic},
      {"Exchange", 429, generic},
      {"Exchange", 408, generic},
      {"Logout", 404, generic},
      {"Logout", 500, generic},
      {"Sessions", 410, generic},
      {"Sessions", 429, generic},
      {"RevokeSession", 502, generic},
      {"TOTP", 400, generic},
      {"TOTP", 500, generic},
      {"PIN", 400, generic},
      {"PIN", 409, generic},
  };
  FakeWebsite website;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + std::to_string(c.status));
    const auto& op = operation(c.operation);
    // The body is well-formed JSON, so the error must come from the status and not from decoding.
    // A 204 answer cannot have a body under HTTP.
    website.answer(op.endpoint, c.status, c.status == 204 ? "" : R"({"token":"t","enabled":true})");
    auto err = op.call(website.service(), {});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), c.text);
    if (c.identity != nullptr) {
      EXPECT_TRUE(is(*err, *c.identity));
    } else {
      EXPECT_FALSE(is(*err, errTooManyAttempts));
      EXPECT_FALSE(is(*err, errReloginRequired));
      EXPECT_FALSE(is(*err, errWebsiteUnreachable));
    }
  }
}

TEST(WebsiteRequest, RetryAfterGivesTheWait) {
  struct Case {
    std::optional<std::string> header;
    std::string seconds;
  };
  // Only whole positive numbers are taken over. "0" and "-5" become 1, and "2.5" becomes 1 too,
  // not 2.
  const Case cases[] = {
      {std::nullopt, "1"}, {"0", "1"}, {"1", "1"}, {"2", "2"}, {"abc", "1"}, {"30", "30"},
      {"-5", "1"},         {"2.5", "1"},
  };
  FakeWebsite website;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    auto reply = test::jsonReply(429, "{}");
    if (c.header) reply.headers.add("Retry-After", *c.header);
    // The same reply goes to three endpoints because each reports the wait in its own way.
    website.answer("pin", reply);
    website.answer("totp", reply);
    website.answer("email", reply);

    auto pin = operation("PIN").call(website.service(), {});
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->text(), "Слишком много попыток. Попробуйте через " + c.seconds + " сек.");
    EXPECT_TRUE(is(*pin, errTooManyAttempts));

    auto totp = operation("TOTP").call(website.service(), {});
    ASSERT_TRUE(totp.has_value());
    EXPECT_EQ(totp->text(), "Слишком много попыток. Попробуйте через " + c.seconds + " сек.");
    // Same words as for PIN, yet a caller that looks for errTooManyAttempts must not find it here.
    EXPECT_FALSE(is(*totp, errTooManyAttempts));

    auto email = operation("EmailLogin").call(website.service(), {});
    ASSERT_TRUE(email.has_value());
    EXPECT_EQ(email->text(), "Повторите через " + c.seconds + " сек.");
  }
}

TEST(WebsiteRequest, RetryAfterSecondsTable) {
  struct Case {
    std::optional<std::string> header;
    std::int64_t seconds;
  };
  // A number must fill the whole header: "3x" gives 1, not 3. The twenty nines exceed the largest
  // 64-bit integer, about 9.2e18, and also give 1 instead of a wrapped or clamped value.
  const Case cases[] = {
      {std::nullopt, 1}, {"", 1},    {"0", 1},  {"1", 1},    {"2", 2},
      {"30", 30},        {"abc", 1}, {"3x", 1}, {"-30", 1}, {"99999999999999999999", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    HttpHeaders headers;
    // The name is in lower case here and in mixed case in the test above; the lookup must find
    // both.
    if (c.header) headers.add("retry-after", *c.header);
    EXPECT_EQ(website::retryAfterSeconds(headers), c.seconds);
  }
}

TEST(WebsiteRequest, RedirectIsAnAnswer) {
  FakeWebsite website;
  FakeHttpReply redirect = test::jsonReply(302, "");
  redirect.headers.add("Location", website.server().url("/elsewhere"));
  website.answer("session", redirect);
  // A complete identity waits at the target, so a client that followed the redirect would succeed
  // and the test would notice. onlyRequest then confirms that the target was not contacted.
  website.server().on("GET", "/elsewhere", test::jsonReply(200, R"({"subject":"u","email":"e","expires":9999999999})"));
  auto err = operation("Lookup").call(website.service(), {});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "Сайт Mervik не смог подтвердить вход");
  EXPECT_EQ(website.onlyRequest().path, "/api/desktop/session");
}

TEST(WebsiteRequest, TransportFailuresAreUnreachable) {
  struct Case {
    std::string name;
    std::function<void(FakeWebsite&)> setUp;
  };
  // In the last case the status 200 has already arrived when the connection fails. That still
  // counts as no connection, not as an undecodable answer.
  const Case cases[] = {
      {"closed port", [](FakeWebsite& w) { w.server().stop(); }},
      {"connection closed", [](FakeWebsite& w) { w.answer("pin", FakeHttpReply::closeWithoutAnswer()); }},
      {"answer too late",
       [](FakeWebsite& w) {
         auto slow = test::jsonReply(200, R"({"token":"t"})");
         // Far beyond the 300 ms of shortLimit, so the time limit ends the call and the test does
         // not wait the full delay.
         slow.delay = 5s;
         w.answer("pin", slow);
       }},
      {"body cut short",
       [](FakeWebsite& w) {
         auto cut = test::jsonReply(200, R"({"token":"abcdefgh"})");
         cut.sendOnlyBodyBytes = 5;
         w.answer("pin", cut);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebsite website;
    c.setUp(website);
    // The limit applies to every case, which also keeps the test short if a failure is not noticed
    // at once.
    auto err = operation("PIN").call(website.service(), test::shortLimit());
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(is(*err, errWebsiteUnreachable)) << err->text();
    EXPECT_EQ(err->text(), "Нет связи с сайтом Mervik");
  }
}

TEST(WebsiteRequest, EndedContextIsUnreachable) {
  struct Case {
    std::string name;
    bool beforeSending;
  };
  const Case cases[] = {{"cancelled before sending", true}, {"cancelled while waiting for the answer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebsite website;
    // With no answer ever coming, only the cancellation can end the second case early.
    website.answer("session", FakeHttpReply::neverAnswer());
    auto ctx = Context::background().withCancel();
    if (c.beforeSending) ctx.cancel();
    // Lookup blocks this thread, so the cancellation has to come from another one, started
    // beforehand. In the first case it has nothing to do and returns at once.
    std::thread canceller([&] {
      if (c.beforeSending) return;
      // Cancel only once the request is waiting at the website; give up after a bound.
      website.server().waitForRequests(1, 5s);
      ctx.cancel();
    });
    // The limit of 30 s is well above the 5 s bound of the canceller, so a passing call was ended
    // by the context and not by its own time limit.
    auto result = website.service().Lookup(ctx, "tok", WebsiteOptions{.timeLimit = 30s});
    // Must come before the first ASSERT: a failed one returns from the test, and destroying a
    // std::thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(is(result.error(), errWebsiteUnreachable)) << result.error().text();
    EXPECT_EQ(result.error().text(), "Нет связи с сайтом Mervik");
    if (!c.beforeSending) {
      // Shows that the request had really been sent before the cancellation and was not repeated
      // after it.
      EXPECT_EQ(website.server().requestCount(), 1u);
    }
  }
}

TEST(WebsiteRequest, UndecodableAnswersFail) {
  // All of these arrive with status 200, so decoding is the only step that can fail. The last two
  // are valid JSON objects whose member has the wrong type.
  const char* answers[] = {
      "",                              // nothing
      "not json",                      // not JSON
      R"([{"token":"t"}])",            // not an object
      R"({"token":"t")",               // incomplete
      R"({"token":5})",                // a member of the wrong type
      R"({"protected":"yes"})",
  };
  FakeWebsite website;
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    website.answer("pin", 200, answer);
    auto err = operation("PIN").call(website.service(), {});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "Некорректный ответ сайта Mervik");
  }
}

// {"subject":"u","email":"e","expires":...,"pad":"xxx..."} of exactly `size` bytes.
std::string identityOfSize(std::size_t size) {
  std::string head = R"({"subject":"u","email":"e","expires":99999999999,"pad":")";
  std::string tail = "\"}";
  // The size must cover head and tail, or the unsigned subtraction wraps around. For 100 bytes, 56
  // of head and 2 of tail leave 42 letters of padding.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(WebsiteRequest, AnswerSizeLimit) {
  FakeWebsite website;
  // An answer of exactly the limit is accepted. It also shows that the unknown member "pad" does
  // no harm, so one byte more can fail only because of its size.
  website.answer("session", 200, identityOfSize(website::kAnswerLimit));
  auto fits = website.service().Lookup(background(), "tok");
  // The error is read only when the check fails, since GoogleTest evaluates the streamed text just
  // in that case.
  EXPECT_TRUE(fits.has_value()) << fits.error().text();

  website.answer("session", 200, identityOfSize(website::kAnswerLimit + 1));
  auto tooLong = website.service().Lookup(background(), "tok");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().text(), "Некорректный ответ сайта Mervik");
}

TEST(WebsiteRequest, AnswerIsIgnoredWhereNoneIsExpected) {
  FakeWebsite website;
  // Neither the size nor the content of a sign-out answer matters.
  website.answer("logout", 200, std::string(1 << 20, '!'));
  EXPECT_TRUE(website.service().Logout(background(), "tok").has_value());
  // The Sessions operation uses this endpoint too and has an answer to decode; RevokeSession goes
  // by the status alone.
  website.answer("sessions", 200, "not json");
  EXPECT_TRUE(website.service().RevokeSession(background(), "tok", "s").has_value());
}

TEST(WebsiteRequest, ConcurrentRequestsShareTheClient) {
  FakeWebsite website;
  website.answer("session", 200, R"({"subject":"u","email":"e","expires":99999999999})");
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  // One element for each thread: separate ints can be written at the same time without a lock.
  std::vector<int> succeeded(kThreads, 0);
  {
    // The inner block ends the life of the threads: each std::jthread joins when destroyed, so the
    // counts are complete before they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, because the loop goes on changing t while the
      // threads run.
      threads.emplace_back([&website, &succeeded, t] {
        for (int i = 0; i < kEach; ++i) {
          if (website.service().Lookup(background(), "tok-" + std::to_string(t))) ++succeeded[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(succeeded[t], kEach) << "thread " << t;
  // 4 threads with 5 lookups each make 20 requests, so none was lost, merged with another or sent
  // twice.
  EXPECT_EQ(website.server().requestCount(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace mervik
