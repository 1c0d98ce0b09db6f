// Proxy selection on any environment values and request address: the proxy variables and the
// NO_PROXY list parse without crashing, a request to a loopback address or "localhost" never
// goes through a proxy, "*" in NO_PROXY turns every proxy off, and a proxy chosen for a request
// is one of the two configured values (with http:// added when it had no scheme).
//
// Input: three lines (HTTP proxy, HTTPS proxy, NO_PROXY), the rest is the request's address.

#include <cstdlib>
#include <string>

#include "net/proxy_env.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view out = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return out;
}

bool fromValue(const std::string& chosen, std::string_view value) {
  return !value.empty() && (chosen == value || chosen == "http://" + std::string(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string http(line(rest));
  const std::string https(line(rest));
  const std::string noProxy(line(rest));
  const std::string url(rest);

  const mervik::ProxySettings settings(http, https, noProxy);
  if (auto chosen = settings.proxyFor(url); chosen && !chosen->empty()) {
    check(fromValue(*chosen, http) || fromValue(*chosen, https));
    check(noProxy != "*");
  }
  for (const char* local : {"http://127.0.0.1:8080/x", "https://localhost/", "http://[::1]:1/"}) {
    auto chosen = settings.proxyFor(local);
    check(!chosen || chosen->empty());
  }
  const mervik::ProxySettings none(http, https, "*");
  auto chosen = none.proxyFor(url);
  check(!chosen || chosen->empty());
  return 0;
}
