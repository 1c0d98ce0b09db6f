/*
 * Decides which host serves an endpoint and builds its address from that.
 */
#include "core/account/service.hpp"

#include "core/account/service_hosts.hpp"

namespace mervik {

std::string defaultWebsiteOrigin() { return "https://" + std::string(kServiceMainHost); }

std::string signinOrigin() { return "https://" + std::string(kServiceSigninHost); }

// The comparison is on the exact text, so the default origin written with a trailing slash would
// count as another website and keep its own origin.
std::string Service::AuthOrigin() const { return Origin == defaultWebsiteOrigin() ? signinOrigin() : Origin; }

std::string baseOrigin(const Service& service, std::string_view endpoint) {
  // For the default website "totp" goes to the main host, while "pin" falls through to the sign-in
  // host.
  if (endpoint == "sessions" || endpoint == "totp" || endpoint == "logout") return service.Origin;
  return service.AuthOrigin();
}

std::string endpointUrl(const Service& service, std::string_view endpoint) {
  return baseOrigin(service, endpoint) + "/api/desktop/" + std::string(endpoint);
}

}  // namespace mervik
