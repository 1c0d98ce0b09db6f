/*
 * Checks how the website's address is chosen from an environment lookup, and how that choice
 * decides which host serves each endpoint. Website() takes the lookup as a function and gives
 * either a service holding the resulting Origin or an error. AuthOrigin(), baseOrigin() and
 * endpointUrl() then build on that Origin. They split calls between a main and a sign-in host only
 * when it is the default one.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/account/service.hpp"
#include "core/account/service_hosts.hpp"
#include "core/account/website.hpp"

namespace mervik {
namespace {

// Only the expected name gets the test's value. Any other name gets a well-formed https origin, so
// code that reads the wrong variable ends up with a visibly different Origin, and the refused
// cases would succeed and fail their test.
EnvLookup originVariable(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == "MERVIK_WEB_ORIGIN") return value;
    return std::string("https://wrong-variable.example");
  };
}

TEST(WebsiteOrigin, DefaultsAreTheServiceHosts) {
  EXPECT_EQ(defaultWebsiteOrigin(), "https://" + std::string(kServiceMainHost));
  EXPECT_EQ(signinOrigin(), "https://" + std::string(kServiceSigninHost));
  // If the two hosts were equal, the endpoint table below could not tell a call to the main host
  // from one to the sign-in host.
  EXPECT_NE(defaultWebsiteOrigin(), signinOrigin());
}

TEST(WebsiteOrigin, AcceptedOrigins) {
  struct Case {
    std::optional<std::string> variable;
    std::string origin;
  };
  const Case cases[] = {
      {std::nullopt, defaultWebsiteOrigin()},
      {"", defaultWebsiteOrigin()},
      {"///", defaultWebsiteOrigin()},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
      {"http://127.45.0.3", "http://127.45.0.3"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://example.org", "https://example.org"},
      {"https://example.org:8443/", "https://example.org:8443"},
      {"https://10.1.2.3", "https://10.1.2.3"},
      {"HTTPS://Example.org", "HTTPS://Example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    auto service = Website(originVariable(c.variable));
    ASSERT_TRUE(service.has_value()) << service.error().text();
    EXPECT_EQ(service->Origin, c.origin);
  }
}

TEST(WebsiteOrigin, RefusedOrigins) {
  const char* cases[] = {
      "http://example.org",         // plain http to a remote host
      "http://localhost:8080",      // a name, not a loopback literal
      "http://10.0.0.1",            // not loopback
      "http://[::2]",               // not loopback
      "https://example.org/path",   // a path
      "https://example.org/a/",     // a path left after the trailing slash
      "https://example.org?x=1",    // a query
      "https://example.org/?x=1",   // a query after the root
      "https://example.org#top",    // a fragment
      "https://user@example.org",   // user information
      "https://user:pw@example.org",
      "https://",                   // no host
      "https:example.org",          // no authority
      "example.org",                // not absolute
      "ftp://example.org",          // another scheme
      "wss://example.org",
      "https://exa mple.org",       // not an address at all
      "https://example.org:port",
  };
  // A bad value is an error and does not fall back to the default, so a mistyped setting cannot
  // end up talking to the default website.
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto service = Website(originVariable(std::string(c)));
    ASSERT_FALSE(service.has_value()) << service->Origin;
    EXPECT_EQ(service.error().text(), "Некорректный адрес сайта Mervik");
  }
}

// Even ":443", the port https uses anyway, makes the origin differ from the default, so equal
// meaning is not enough: the text has to match.
TEST(WebsiteOrigin, AuthOriginIsTheSigninHostOnlyForTheDefaultWebsite) {
  EXPECT_EQ(Service{defaultWebsiteOrigin()}.AuthOrigin(), signinOrigin());
  EXPECT_EQ(Service{"http://127.0.0.1:8080"}.AuthOrigin(), "http://127.0.0.1:8080");
  EXPECT_EQ(Service{"https://example.org"}.AuthOrigin(), "https://example.org");
  // The same host with a port is another website.
  const std::string withPort = defaultWebsiteOrigin() + ":443";
  EXPECT_EQ(Service{withPort}.AuthOrigin(), withPort);
}

TEST(WebsiteOrigin, EndpointAddresses) {
  const std::string main = defaultWebsiteOrigin();
  const std::string signin = signinOrigin();
  const std::string custom = "http://127.0.0.1:8080";
  struct Case {
    std::string endpoint;
    std::string defaultBase;  // base origin for the default website
  };
  // The first row goes to the sign-in host, the second stays on the main one. "session" and
  // "sessions" land on different hosts, so endpoint names must be compared whole and not by
  // prefix.
  const Case cases[] = {
      {"email", signin},   {"session", signin}, {"exchange", signin}, {"pin", signin},
      {"sessions", main},  {"totp", main},      {"logout", main},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(baseOrigin(Service{main}, c.endpoint), c.defaultBase);
    EXPECT_EQ(endpointUrl(Service{main}, c.endpoint), c.defaultBase + "/api/desktop/" + c.endpoint);
    // Any other website serves every endpoint itself.
    EXPECT_EQ(baseOrigin(Service{custom}, c.endpoint), custom);
    EXPECT_EQ(endpointUrl(Service{custom}, c.endpoint), custom + "/api/desktop/" + c.endpoint);
  }
}

}  // namespace
}  // namespace mervik
