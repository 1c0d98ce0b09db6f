#include "net/detail/websocket_endpoint.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace mervik::detail {

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<WsEndpoint> parseWsEndpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("websocket: not a valid URL: " + std::string(url));
  const boost::urls::url_view& u = *parsed;
  WsEndpoint ep;
  std::string scheme = lowerAscii(u.scheme());
  if (scheme == "wss") {
    ep.tls = true;
  } else if (scheme != "ws") {
    return fail("websocket: the URL must start with ws:// or wss://: " + std::string(url));
  }
  // Unlike its neighbours, this message leaves the URL out, as it would repeat the user
  // information.
  if (u.has_userinfo()) return fail("websocket: the URL must not carry user information");
  if (u.has_fragment()) return fail("websocket: the URL must not have a fragment");
  switch (u.host_type()) {
    case boost::urls::host_type::name:
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      break;
    default:
      return fail("websocket: the URL has no usable host: " + std::string(url));
  }
  // The address form drops the brackets: [::1] becomes ::1, as make_address below needs it.
  ep.host = u.host_address();
  if (ep.host.empty()) return fail("websocket: the URL has no host: " + std::string(url));
  boost::system::error_code addrEc;
  boost::asio::ip::make_address(ep.host, addrEc);
  ep.hostIsIp = !addrEc;
  const std::string defaultPort = ep.tls ? "443" : "80";
  ep.port = defaultPort;
  if (u.has_port()) {
    std::string port(u.port());
    // The limit of five digits keeps std::stoi from overflowing, and `!digits` is tested first so
    // that it never sees an empty or non-numeric port. 65536 passes the digit test and fails the
    // range.
    bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return fail("websocket: the URL has an invalid port: " + std::string(url));
    }
    ep.port = port;
  }
  ep.hostHeader = std::string(u.encoded_host_and_port().data(), u.encoded_host_and_port().size());
  if (u.has_port() && ep.port == defaultPort) ep.hostHeader = std::string(u.encoded_host());
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    ep.target += '?';
    ep.target += u.encoded_query();
  }
  return ep;
}

// Stops at the first bad field and names it; a bad value is not repeated in the message.
Result<void> checkUpgradeHeaders(const HttpHeaders& headers) {
  for (const auto& h : headers) {
    if (!validHttpFieldName(h.name)) {
      return fail("websocket: invalid request header name \"" + h.name + "\"");
    }
    if (!validHttpFieldValue(h.value)) {
      return fail("websocket: invalid value for request header " + h.name);
    }
  }
  return {};
}

}  // namespace mervik::detail
