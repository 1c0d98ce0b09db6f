#pragma once
// A Mervik website on loopback for the account client's tests: a FakeHttpServer with answers
// scripted per endpoint below "/api/desktop/", and a Service whose origin is that server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/account/service.hpp"
#include "support/fake_http_server.hpp"
#include "util/context.hpp"

namespace mervik::test {

inline FakeHttpReply jsonReply(int status, std::string body) {
  return FakeHttpReply::text(status, std::move(body), "application/json");
}

class FakeWebsite {
 public:
  FakeWebsite() : service_{server_.url("")} {}

  const Service& service() const { return service_; }
  FakeHttpServer& server() { return server_; }

  // Answers both GET and POST requests for `endpoint`.
  void answer(std::string_view endpoint, const FakeHttpReply& reply) {
    server_.on("GET", path(endpoint), reply);
    server_.on("POST", path(endpoint), reply);
  }
  void answer(std::string_view endpoint, int status, std::string body) { answer(endpoint, jsonReply(status, std::move(body))); }

  // The single request the website received (fails the test when there were others).
  RecordedRequest onlyRequest() const {
    auto all = server_.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.back();
  }

  static std::string path(std::string_view endpoint) { return "/api/desktop/" + std::string(endpoint); }

 private:
  FakeHttpServer server_;
  Service service_;
};

// Short enough that a test of the time limit takes a fraction of a second.
inline WebsiteOptions shortLimit() { return WebsiteOptions{std::chrono::milliseconds(300)}; }

inline Context background() { return Context::background(); }

}  // namespace mervik::test
