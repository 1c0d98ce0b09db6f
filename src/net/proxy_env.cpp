/*
 * Decides which proxy, if there is one, a request URL should use. The constructor turns the
 * no-proxy list into address rules and domain rules, or a single bypass-everything flag;
 * fromEnvironment() feeds it from variables. proxyFor() picks the proxy value by URL scheme, asks
 * bypass() whether the host and port are exempt, and checks the proxy value only after that.
 * Addresses go through parseAddress() on both sides, so list entries and request hosts are
 * compared in the same binary form.
 */
#include "net/proxy_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace mervik {

namespace {

std::string lowerTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string firstSet(const EnvLookup& env, std::string_view upper, std::string_view lower) {
  for (auto name : {upper, lower}) {
    // A variable that is set but empty counts as unset, so the lower-case name still gets its
    // turn.
    if (auto v = env(std::string(name)); v && !v->empty()) return *v;
  }
  return {};
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; nullopt when there is no port part (as Go's net.SplitHostPort).
std::optional<HostPort> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    // "[::1]" without a port lands here and gives nullopt; the caller strips its brackets itself.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  auto colon = s.rfind(':');
  // More than one colon without brackets means a bare IPv6 address: "::1" is not split, while
  // "example.com:8080" gives "example.com" and "8080".
  if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

bool knownProxyScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

// The proxy URL as curl takes it; "" stays "" (no proxy).
Result<std::string> normalizeProxy(const std::string& value) {
  if (value.empty()) return std::string();
  auto parsed = boost::urls::parse_uri(value);
  if (parsed && knownProxyScheme(lowerTrimmed(parsed->scheme())) && parsed->has_authority() &&
      !parsed->encoded_host().empty()) {
    return value;
  }
  std::string withScheme = "http://" + value;
  auto retry = boost::urls::parse_uri(withScheme);
  if (retry && retry->has_authority() && !retry->encoded_host().empty()) return withScheme;
  return fail("invalid proxy address \"" + value + "\"");
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment(const EnvLookup& env) {
  return ProxySettings(firstSet(env, "HTTP_PROXY", "http_proxy"), firstSet(env, "HTTPS_PROXY", "https_proxy"),
                       firstSet(env, "NO_PROXY", "no_proxy"));
}

std::optional<ProxySettings::Address> ProxySettings::parseAddress(std::string_view text) {
  Address a;
  if (auto v4 = boost::urls::parse_ipv4_address(text)) {
    auto b = v4->to_bytes();
    std::memcpy(a.bytes, b.data(), 4);
    a.v4 = true;
    return a;
  }
  if (auto v6 = boost::urls::parse_ipv6_address(text)) {
    auto b = v6->to_bytes();
    if (v6->is_v4_mapped()) {
      std::memcpy(a.bytes, b.data() + 12, 4);
      a.v4 = true;
    } else {
      std::memcpy(a.bytes, b.data(), 16);
    }
    return a;
  }
  return std::nullopt;
}

ProxySettings::ProxySettings(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : httpProxy_(std::move(httpProxy)), httpsProxy_(std::move(httpsProxy)) {
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = lowerTrimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      bypassAll_ = true;
      // Rules from earlier entries are redundant once everything is bypassed, and later entries
      // are not looked at.
      ipRules_.clear();
      domainRules_.clear();
      return;
    }
    // "addr/bits"
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto address = parseAddress(std::string_view(entry).substr(0, slash));
      std::string bitsText = entry.substr(slash + 1);
      int maxBits = address && address->v4 ? 32 : 128;
      bool digits = !bitsText.empty() && bitsText.size() <= 3 &&
                    std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (address && digits && std::stoi(bitsText) <= maxBits) {
        ipRules_.push_back({*address, std::stoi(bitsText), ""});
      }
      continue;  // a malformed CIDR entry matches nothing
    }
    std::string host = entry;
    std::string port;
    if (auto split = splitHostPort(entry)) {
      if (split->host.empty()) continue;
      host = split->host;
      port = split->port;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto address = parseAddress(host)) {
      ipRules_.push_back({*address, -1, port});
      continue;
    }
    // Dropping the star leaves ".example.com", which the test for a leading dot then treats as
    // subdomains only.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.empty() || host == ".") continue;
    bool bare = host.front() != '.';
    if (bare) host.insert(0, ".");
    domainRules_.push_back({host, bare, port});
  }
}

bool ProxySettings::bypass(const std::string& host, const std::string& port) const {
  if (host == "localhost") return true;
  auto address = parseAddress(host);
  if (address) {
    bool loopback = address->v4 ? address->bytes[0] == 127
                                : std::all_of(address->bytes, address->bytes + 15, [](unsigned char b) { return b == 0; }) &&
                                      address->bytes[15] == 1;
    if (loopback) return true;
  }
  if (bypassAll_) return true;
  if (address) {
    for (const auto& rule : ipRules_) {
      if (rule.address.v4 != address->v4) continue;
      int bits = rule.prefixBits >= 0 ? rule.prefixBits : (address->v4 ? 32 : 128);
      bool same = std::memcmp(rule.address.bytes, address->bytes, static_cast<std::size_t>(bits / 8)) == 0;
      if (same && bits % 8 != 0) {
        auto mask = static_cast<unsigned char>(0xFF << (8 - bits % 8));
        same = (rule.address.bytes[bits / 8] & mask) == (address->bytes[bits / 8] & mask);
      }
      // CIDR rules carry no port, so the port is compared for single addresses only.
      if (same && (rule.prefixBits >= 0 || rule.port.empty() || rule.port == port)) return true;
    }
  }
  for (const auto& rule : domainRules_) {
    bool match = host.ends_with(rule.suffix) || (rule.matchesBare && host == std::string_view(rule.suffix).substr(1));
    if (match && (rule.port.empty() || rule.port == port)) return true;
  }
  return false;
}

Result<std::string> ProxySettings::proxyFor(std::string_view url) const {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return fail("not an absolute URL: \"" + std::string(url) + "\"");
  std::string scheme = lowerTrimmed(parsed->scheme());
  const std::string* chosen = nullptr;
  if (scheme == "https") {
    chosen = &httpsProxy_;
  } else if (scheme == "http") {
    chosen = &httpProxy_;
  }
  // Schemes other than http and https also end here and connect directly.
  if (chosen == nullptr || chosen->empty()) return std::string();

  std::string host = lowerTrimmed(parsed->host_address());
  std::string port = parsed->has_port() ? std::string(parsed->port()) : (scheme == "https" ? "443" : "80");
  if (bypass(host, port)) return std::string();
  // Checked this late, a malformed proxy value does not fail requests that bypass it.
  auto proxy = normalizeProxy(*chosen);
  if (!proxy) return fail(Error::wrap("proxy for " + scheme + " requests", proxy.error()));
  return *proxy;
}

}  // namespace mervik
