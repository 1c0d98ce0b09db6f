/*
 * Builds the client's HTTP upgrade request and checks the server's answer to it. The key ties the
 * two halves together: the string from newUpgradeKey() goes into makeUpgradeRequest(), and the
 * same string must later go to upgradeAnswerProblem(), which works out the expected accept value
 * from it. The status code is not looked at here.
 */
#include "net/detail/websocket_handshake.hpp"

#include <cstdint>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/version.hpp>

#include "net/detail/websocket_frames.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"

namespace mervik::detail {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Whether the comma-separated header value lists `token` (compared ignoring ASCII case).
bool listsToken(std::string_view value, std::string_view token) {
  for (auto element : http::token_list(value)) {
    if (beast::iequals(element, token)) return true;
  }
  return false;
}

}  // namespace

std::string newUpgradeKey() {
  std::uint8_t nonce[16];
  randomFill(nonce);
  return base64Encode(ByteView(nonce, sizeof nonce));
}

WsUpgradeRequest makeUpgradeRequest(const WsEndpoint& endpoint, const HttpHeaders& headers, std::string_view key) {
  WsUpgradeRequest request;
  request.method(http::verb::get);
  request.target(endpoint.target);
  request.version(11);
  request.set(http::field::host, endpoint.hostHeader);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
  // All erases come before the first insert, so a name that `headers` lists twice keeps both
  // values; erasing inside the second loop would drop the first of them.
  for (const auto& h : headers) request.erase(h.name);
  for (const auto& h : headers) request.insert(h.name, h.value);
  return request;
}

const char* upgradeAnswerProblem(const WsUpgradeAnswer& answer, std::string_view key) {
  if (!listsToken(answer[http::field::connection], "upgrade")) return "no Connection: upgrade";
  if (!listsToken(answer[http::field::upgrade], "websocket")) return "no Upgrade: websocket";
  // The count refuses a repeated accept field, of which operator[] would show only one.
  if (answer.count(http::field::sec_websocket_accept) != 1 ||
      answer[http::field::sec_websocket_accept] != websocketAccept(key)) {
    return "a wrong Sec-WebSocket-Accept";
  }
  return nullptr;
}

}  // namespace mervik::detail
