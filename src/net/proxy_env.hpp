#pragma once
// Proxy selection from the environment, with the rules of Go's net/http ProxyFromEnvironment
// (curl on its own ignores upper-case HTTP_PROXY and reads NO_PROXY differently):
// - https URLs use HTTPS_PROXY, else https_proxy; http URLs use HTTP_PROXY, else http_proxy
//   (the first one set to a non-empty value wins);
// - NO_PROXY, else no_proxy, is a comma-separated list: "*" (no proxy at all), host names
//   ("example.com" matches it and its subdomains, ".example.com" and "*.example.com" only the
//   subdomains), IP addresses, CIDR blocks, each optionally with ":port";
// - requests to "localhost" and loopback addresses never go through a proxy;
// - a proxy value without a scheme (http, https, socks5, socks5h) means http://.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/environment.hpp"
#include "util/result.hpp"

namespace mervik {

class ProxySettings {
 public:
  // No proxy for anything.
  ProxySettings() = default;
  // The settings named by the variables above, read once through `env`.
  static ProxySettings fromEnvironment(const EnvLookup& env);
  // The same rules over explicit values (each may be empty).
  ProxySettings(std::string httpProxy, std::string httpsProxy, std::string noProxy);

  // The proxy URL to use for a request to `url` ("scheme://[user:pass@]host:port"), or "" to
  // connect directly. Fails when `url` cannot be parsed or the chosen proxy value is not a URL.
  [[nodiscard]] Result<std::string> proxyFor(std::string_view url) const;

 private:
  struct Address {
    unsigned char bytes[16] = {};
    bool v4 = false;  // only the first four bytes count
  };
  struct IpRule {
    Address address;
    int prefixBits = -1;  // CIDR length, -1 for a single address
    std::string port;     // "" for any port
  };
  struct DomainRule {
    std::string suffix;  // starts with '.'
    bool matchesBare = false;  // "example.com" also matches "example.com" itself
    std::string port;
  };

  static std::optional<Address> parseAddress(std::string_view text);
  bool bypass(const std::string& host, const std::string& port) const;

  std::string httpProxy_;
  std::string httpsProxy_;
  bool bypassAll_ = false;
  std::vector<IpRule> ipRules_;
  std::vector<DomainRule> domainRules_;
};

}  // namespace mervik
