#pragma once
// Where a ws:// or wss:// URL leads, and whether the caller's upgrade headers can go on the
// wire as given.

#include <string>
#include <string_view>

#include "net/http_headers.hpp"
#include "util/result.hpp"

namespace mervik::detail {

struct WsEndpoint {
  bool tls = false;
  std::string host;  // for resolving, SNI and certificate checks (no brackets)
  bool hostIsIp = false;
  std::string port;
  std::string hostHeader;  // as the Host field ("[::1]:8080")
  std::string target;      // path and query
};

// Fails on anything but an absolute ws:// or wss:// URL with a host, a valid port and neither
// user information nor a fragment.
Result<WsEndpoint> parseWsEndpoint(std::string_view url);

// Fails on a name that is not a token or a value that holds CR, LF or NUL.
Result<void> checkUpgradeHeaders(const HttpHeaders& headers);

}  // namespace mervik::detail
