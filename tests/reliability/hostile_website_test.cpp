// The website's desktop API misbehaving against the account client: an answer of 100 MiB, one
// nested a million levels deep, a redirect to itself, answers that never end (fast or a byte at
// a time). Each is refused with its error within the client's limits, and only a bounded part of
// what the website offers is ever read.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/account/service.hpp"
#include "core/account/shared_errors.hpp"
#include "support/fake_raw_tcp_server.hpp"
#include "util/context.hpp"

namespace mervik {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kHundredMiB = 100ull << 20;
constexpr std::size_t kChunk = 64 * 1024;
// Above the most any answer is read for (4 MiB of sessions) and the socket's buffers.
constexpr std::uint64_t kReadBound = 32ull << 20;
constexpr const char* kInvalid = "Некорректный ответ сайта Mervik";
constexpr const char* kNotConfirmed = "Сайт Mervik не смог подтвердить вход";

enum class Hostile { Huge, HugeError, Deep, RedirectLoop, EndlessFast, EndlessSlow };

class HostileWebsiteTest : public ::testing::Test {
 protected:
  void serve(test::RawConnection& c) {
    for (int requests = 0; requests < 100; ++requests) {
      auto head = c.readHead(30s);
      if (!head) return;
      const std::string length = test::headerOf(*head, "Content-Length");
      if (!length.empty() && !c.readBytes(std::stoul(length), 30s)) return;
      // Cuts out the text between the first two spaces. In "GET /a/b HTTP/1.1" they are at 3 and
      // 8, so this takes 8 - 3 - 1 = 4 characters from position 4, giving /a/b.
      const std::string target = head->substr(head->find(' ') + 1, head->find(' ', head->find(' ') + 1) - head->find(' ') - 1);
      {
        std::lock_guard lock(mu);
        // Counts requests over all connections, so a client that followed the redirect to itself
        // would push this to 2 or more. The loop's limit of 100 ends such a chase on one
        // connection.
        ++requestCount;
      }
      auto finish = [&] {
        std::lock_guard lock(mu);
        sent = c.bytesSent();
        done = true;
        cv.notify_all();
      };
      const Hostile mode = hostile.load();
      switch (mode) {
        case Hostile::Huge:
        case Hostile::HugeError: {
          const int status = mode == Hostile::Huge ? 200 : 500;
          c.send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(kHundredMiB) + "\r\n\r\n" + R"({"sessions":[)");
          // Spaces inside an open array are valid JSON, so no syntax error cuts the read short.
          // The 1,600 chunks run until send() fails because the client hung up.
          const std::string unit(kChunk, ' ');
          for (std::uint64_t n = 0; n < kHundredMiB / kChunk && c.send(unit); ++n) {
          }
          finish();
          return;
        }
        case Hostile::Deep: {
          // Complete, balanced JSON of 12 + 2,000,000 + 1 = 2,000,013 bytes. That is under the 4
          // MiB read for sessions, so size alone does not stop it there and the nesting has to be
          // refused.
          const std::string body = R"({"sessions":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
          if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body)) {
            return;
          }
          continue;
        }
        case Hostile::RedirectLoop:
          if (!c.send("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n")) return;
          continue;
        case Hostile::EndlessFast:
        case Hostile::EndlessSlow: {
          c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                 std::string(R"({"pad":")"));
          const std::string unit = mode == Hostile::EndlessFast ? std::string(kChunk, 'x') : "x";
          for (int n = 0; n < 1'000'000 && c.send(unit); ++n) {
            // At 20 ms a byte this could go on for 20,000 seconds, over five hours. The row that
            // uses it allows 500 ms, enough for about 25 bytes.
            if (mode == Hostile::EndlessSlow) c.pause(20ms);
          }
          finish();
          return;
        }
      }
    }
  }

  // Waits until the misbehaving answer's connection has ended; how many bytes it carried.
  std::optional<std::uint64_t> bytesRead() {
    std::unique_lock lock(mu);
    // Checks done before sleeping, so a finish() that came earlier counts. Gives nothing after 60
    // seconds.
    if (!cv.wait_for(lock, 60s, [&] { return done; })) return std::nullopt;
    return sent;
  }

  // Atomic because serve() reads it without the lock; done, sent and requestCount are guarded by
  // mu.
  std::atomic<Hostile> hostile{Hostile::Huge};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::uint64_t sent = 0;
  int requestCount = 0;

  // The order matters: the server's callback uses the fields above, and service below takes its
  // address from the server, so each is built after what it needs and destroyed before it.
  test::FakeRawTcpServer server{[this](test::RawConnection& c) { serve(c); }};
  Service service{server.url("http", "")};
};

// Drops the value and turns success into nullopt, so operations with different result types
// compare with a row's expected error in one way.
template <typename T>
std::optional<std::string> errorText(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().text();
}

TEST_F(HostileWebsiteTest, EachAnswerIsRefusedWithinTheLimits) {
  using Call = std::function<std::optional<std::string>(const Service&, const WebsiteOptions&)>;
  const Call lookup = [](const Service& s, const WebsiteOptions& o) {
    return errorText(s.Lookup(Context::background(), "tok", o));
  };
  const Call sessions = [](const Service& s, const WebsiteOptions& o) {
    return errorText(s.Sessions(Context::background(), "tok", o));
  };
  // Expected to succeed on the 100 MiB answer: status 200 is enough, and the body still must not
  // be read to its end.
  const Call logout = [](const Service& s, const WebsiteOptions& o) {
    return errorText(s.Logout(Context::background(), "tok", o));
  };
  const Call pin = [](const Service& s, const WebsiteOptions& o) {
    return errorText(s.PIN(Context::background(), "tok", {{"action", "unlock"}, {"proof", "1234"}}, o));
  };
  struct Case {
    const char* name;
    Hostile hostile;
    Call call;
    std::optional<std::string> error;  // nullopt: the operation succeeds
    bool boundedRead;                  // the answer never ends by itself: check how much was read
    std::chrono::milliseconds timeLimit = kWebsiteTimeLimit;
  };
  const std::string unreachable = errWebsiteUnreachable.text();
  // The same answer can mean different errors: a 500 is kNotConfirmed for lookup but unreachable
  // for pin, while both report a redirect as kNotConfirmed.
  const std::vector<Case> cases = {
      {"100 MiB identity", Hostile::Huge, lookup, kInvalid, true},
      {"100 MiB session list", Hostile::Huge, sessions, kInvalid, true},
      {"100 MiB answer nobody reads", Hostile::Huge, logout, std::nullopt, true},
      {"100 MiB error answer", Hostile::HugeError, lookup, kNotConfirmed, true},
      {"100 MiB error answer to a PIN", Hostile::HugeError, pin, unreachable, true},
      {"a million levels deep", Hostile::Deep, sessions, kInvalid, false},
      {"a million levels deep, cut", Hostile::Deep, lookup, kInvalid, false},
      {"redirect to itself", Hostile::RedirectLoop, lookup, kNotConfirmed, false},
      {"redirect to itself, PIN", Hostile::RedirectLoop, pin, kNotConfirmed, false},
      {"never ends", Hostile::EndlessFast, lookup, kInvalid, true},
      {"never ends, a byte at a time", Hostile::EndlessSlow, lookup, unreachable, true, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // done must be cleared before the call, or bytesRead() would return the previous row's
      // count. Rows without boundedRead use modes that never call finish(), and the others wait
      // for it, so no late finish() reaches the next row.
      std::lock_guard lock(mu);
      hostile = c.hostile;
      done = false;
      requestCount = 0;
    }
    EXPECT_EQ(c.call(service, WebsiteOptions{c.timeLimit}), c.error);
    if (c.boundedRead) {
      auto read = bytesRead();
      ASSERT_TRUE(read) << "the answer's connection stayed open";
      EXPECT_LT(*read, kReadBound);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(requestCount, 1) << "a redirect is an answer, never followed";
  }
}

}  // namespace
}  // namespace mervik
