/*
 * Feeds made-up environment variables to ProxySettings and checks which proxy it chooses for a
 * URL. Each table row goes through the same path: a map becomes an EnvLookup, fromEnvironment()
 * reads the settings from it, and proxyFor() returns either an error or a string, where the empty
 * string means a direct connection. The real process environment plays no part in the table, so
 * the rows give the same result on every machine. The separate tests at the end cover default
 * settings, values that have to be refused, and the one lookup that does read the process
 * environment.
 */
#include "net/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace mervik {
namespace {

// Turns a map into a lookup that owns its copy of the variables, so it stays usable after the
// caller's map is gone. A missing name gives nullopt, while a variable set to "" gives an empty
// string; the row EmptyUpperFallsBack depends on that second form reaching the code under test.
EnvLookup table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map is keyed by std::string and its default ordering does not accept a string_view,
    // hence the temporary string.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// One row of the table. The name becomes part of the generated test name, so it has to be unique
// among the rows and consist of letters, digits or underscores, as GoogleTest requires.
struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* url;
  const char* expected;  // "" = direct
};

class ProxyFromEnvironment : public testing::TestWithParam<ProxyCase> {};

// An error from proxyFor() stops the row at the assertion, so a row expecting "" passes only when
// the call succeeded and chose a direct connection. The comparison is by content, because the left
// side is a std::string.
TEST_P(ProxyFromEnvironment, ChoosesProxyLikeGo) {
  const auto& c = GetParam();
  auto settings = ProxySettings::fromEnvironment(table(c.env));
  auto proxy = settings.proxyFor(c.url);
  ASSERT_TRUE(proxy) << proxy.error().text();
  EXPECT_EQ(*proxy, c.expected) << c.url;
}

// Expected results repeat this address as a literal, because that field is a const char*; change
// both together.
const std::string kP = "http://proxy.test:3128";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyFromEnvironment,
    testing::Values(
        // Which variable applies.
        ProxyCase{"HttpsUpper", {{"HTTPS_PROXY", kP}}, "https://example.com/", "http://proxy.test:3128"},
        ProxyCase{"HttpsLower", {{"https_proxy", kP}}, "https://example.com/", "http://proxy.test:3128"},
        ProxyCase{"UpperBeforeLower",
                  {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
                  "https://example.com/",
                  "http://upper:1"},
        ProxyCase{"EmptyUpperFallsBack",
                  {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}},
                  "http://example.com/",
                  "http://lower:2"},
        ProxyCase{"HttpUsesHttpProxy",
                  {{"HTTP_PROXY", "http://plain:1"}, {"HTTPS_PROXY", "http://secure:2"}},
                  "http://example.com/",
                  "http://plain:1"},
        ProxyCase{"HttpsUsesHttpsProxy",
                  {{"HTTP_PROXY", "http://plain:1"}, {"HTTPS_PROXY", "http://secure:2"}},
                  "https://example.com/",
                  "http://secure:2"},
        ProxyCase{"HttpsIgnoresHttpProxy", {{"HTTP_PROXY", kP}}, "https://example.com/", ""},
        ProxyCase{"NothingSet", {}, "https://example.com/", ""},
        ProxyCase{"OtherScheme", {{"HTTP_PROXY", kP}, {"HTTPS_PROXY", kP}}, "ftp://example.com/", ""},
        // Proxy values.
        ProxyCase{"NoSchemeMeansHttp", {{"HTTPS_PROXY", "proxy.test:3128"}}, "https://a.org/", "http://proxy.test:3128"},
        ProxyCase{"NoSchemeIp", {{"HTTPS_PROXY", "10.0.0.1:3128"}}, "https://a.org/", "http://10.0.0.1:3128"},
        ProxyCase{"HttpsProxyKept", {{"HTTPS_PROXY", "https://p.test:443"}}, "https://a.org/", "https://p.test:443"},
        ProxyCase{"SocksKept", {{"HTTPS_PROXY", "socks5://p.test:1080"}}, "https://a.org/", "socks5://p.test:1080"},
        ProxyCase{"CredentialsKept",
                  {{"HTTPS_PROXY", "http://user:pw@p.test:8080"}},
                  "https://a.org/",
                  "http://user:pw@p.test:8080"},
        // Loopback is never proxied.
        ProxyCase{"Localhost", {{"HTTP_PROXY", kP}}, "http://localhost:8080/x", ""},
        ProxyCase{"LocalhostUpperCase", {{"HTTP_PROXY", kP}}, "http://LOCALHOST/x", ""},
        ProxyCase{"Loopback4", {{"HTTP_PROXY", kP}}, "http://127.0.0.1:9/x", ""},
        ProxyCase{"Loopback4Range", {{"HTTP_PROXY", kP}}, "http://127.8.9.10/x", ""},
        ProxyCase{"Loopback6", {{"HTTPS_PROXY", kP}}, "https://[::1]:8443/x", ""},
        ProxyCase{"NotLoopback", {{"HTTP_PROXY", kP}}, "http://128.0.0.1/x", "http://proxy.test:3128"},
        // NO_PROXY forms.
        ProxyCase{"Star", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "*"}}, "https://example.com/", ""},
        ProxyCase{"LowerNoProxy", {{"HTTPS_PROXY", kP}, {"no_proxy", "example.com"}}, "https://example.com/", ""},
        ProxyCase{"DomainItself", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "example.com"}}, "https://example.com/", ""},
        ProxyCase{"DomainSub", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "example.com"}}, "https://a.b.example.com/", ""},
        ProxyCase{"DomainNotSuffixOfWord",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", "example.com"}},
                  "https://notexample.com/",
                  "http://proxy.test:3128"},
        ProxyCase{"DotDomainSub", {{"HTTPS_PROXY", kP}, {"NO_PROXY", ".example.com"}}, "https://a.example.com/", ""},
        ProxyCase{"DotDomainNotItself",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", ".example.com"}},
                  "https://example.com/",
                  "http://proxy.test:3128"},
        ProxyCase{"StarDotDomain", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "*.example.com"}}, "https://a.example.com/", ""},
        ProxyCase{"CaseInsensitive", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "EXAMPLE.com"}}, "https://Sub.Example.COM/", ""},
        ProxyCase{"ListWithSpaces",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", " foo.org , ,example.com "}},
                  "https://example.com/",
                  ""},
        ProxyCase{"DomainPortMatches",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", "example.com:8443"}},
                  "https://example.com:8443/",
                  ""},
        ProxyCase{"DomainPortOtherPort",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", "example.com:8443"}},
                  "https://example.com/",
                  "http://proxy.test:3128"},
        ProxyCase{"DefaultPortCounts", {{"HTTP_PROXY", kP}, {"NO_PROXY", "example.com:80"}}, "http://example.com/", ""},
        ProxyCase{"Ip", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.3/", ""},
        ProxyCase{"OtherIp", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.4/", "http://proxy.test:3128"},
        ProxyCase{"IpPort", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.1.2.3:8443"}}, "https://10.1.2.3:8443/", ""},
        ProxyCase{"IpOtherPort",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.1.2.3:8443"}},
                  "https://10.1.2.3/",
                  "http://proxy.test:3128"},
        ProxyCase{"Cidr", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.200.1.1/", ""},
        ProxyCase{"CidrOutside", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.0.0.1/", "http://proxy.test:3128"},
        ProxyCase{"CidrOddBits", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "192.168.4.0/22"}}, "https://192.168.7.255/", ""},
        ProxyCase{"CidrOddBitsOutside",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", "192.168.4.0/22"}},
                  "https://192.168.8.0/",
                  "http://proxy.test:3128"},
        ProxyCase{"Ipv6", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "2001:db8::1"}}, "https://[2001:db8::1]/", ""},
        ProxyCase{"Ipv6BracketPort", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "[2001:db8::1]:443"}}, "https://[2001:db8::1]/", ""},
        ProxyCase{"Ipv6Cidr", {{"HTTPS_PROXY", kP}, {"NO_PROXY", "fd00::/8"}}, "https://[fd12:3456::1]/", ""},
        ProxyCase{"Ipv6CidrOutside",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", "fd00::/8"}},
                  "https://[fe80::1]/",
                  "http://proxy.test:3128"},
        ProxyCase{"IpRuleIsNotDomainRule",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.1.2.3"}},
                  "https://host.10.1.2.3.example/",
                  "http://proxy.test:3128"},
        ProxyCase{"MalformedCidrIgnored",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", "10.0.0.0/99"}},
                  "https://10.0.0.1/",
                  "http://proxy.test:3128"}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

// Settings built without any values must answer with success and "", not with an error.
TEST(ProxySettings, DefaultIsDirect) {
  auto proxy = ProxySettings().proxyFor("https://example.com/");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(*proxy, "");
}

// The first constructor argument serves http URLs and the second https URLs. A bad value is
// reported when proxyFor() needs it, not when the settings are constructed.
TEST(ProxySettings, RefusesBadUrlAndBadProxy) {
  ProxySettings settings("not a url at all", "", "");
  auto bad = settings.proxyFor("http://example.com/");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("invalid proxy address"), std::string::npos) << bad.error().text();

  // A bad value that does not apply is harmless.
  auto unused = settings.proxyFor("https://example.com/");
  // An https URL looks at the second argument, which is empty, so the answer is a direct
  // connection.
  ASSERT_TRUE(unused);
  EXPECT_EQ(*unused, "");

  EXPECT_FALSE(settings.proxyFor("example.com/no-scheme"));
  EXPECT_FALSE(settings.proxyFor("http://exa mple.com/"));
}

// Compares the lookup with std::getenv for a variable that is set, and expects nullopt, not an
// empty string, for one that is not.
TEST(ProxySettings, ProcessEnvironmentReadsVariables) {
  auto env = processEnvironment();
  EXPECT_EQ(env("MERVIK_SURELY_UNSET_VARIABLE_1234"), std::nullopt);
  // Has to come before the next line: building a std::string from a null pointer is undefined
  // behaviour.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(env("PATH"), std::string(std::getenv("PATH")));
}

}  // namespace
}  // namespace mervik
