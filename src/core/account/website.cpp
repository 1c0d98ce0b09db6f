/*
 * Picks the website origin and checks it before a Service is built from it. The environment value
 * loses its trailing slashes first, which lets acceptableOrigin insist on an empty path.
 */
#include "core/account/website.hpp"

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "util/loopback_host.hpp"

namespace mervik {
namespace {

bool acceptableOrigin(const std::string& origin) {
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed) return false;
  const auto& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo()) return false;
  if (!url.encoded_path().empty() || url.has_query() || url.has_fragment()) return false;
  switch (url.scheme_id()) {
    case boost::urls::scheme::https:
      return true;
    case boost::urls::scheme::http:
      // Plain http is left to loopback hosts, where the traffic stays on this machine.
      return isLoopbackLiteral(std::string(url.host_address()));
    default:
      return false;
  }
}

}  // namespace

Result<Service> Website(const EnvLookup& env) {
  std::string origin = env ? env("MERVIK_WEB_ORIGIN").value_or("") : "";
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // Runs after the stripping, so a value of only slashes also selects the default, which then
  // passes the same check.
  if (origin.empty()) origin = defaultWebsiteOrigin();
  if (!acceptableOrigin(origin)) return fail("Некорректный адрес сайта Mervik");
  return Service{origin};
}

Result<Service> Website() { return Website(processEnvironment()); }

}  // namespace mervik
