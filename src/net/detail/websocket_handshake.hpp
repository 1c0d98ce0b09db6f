#pragma once
// The opening handshake's HTTP side: the upgrade request the client sends and the checks on
// the server's 101 answer. Only the WebSocket client includes this (it brings in Beast).

#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/detail/websocket_endpoint.hpp"
#include "net/http_headers.hpp"

namespace mervik::detail {

using WsUpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using WsUpgradeAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string newUpgradeKey();

// The upgrade request for `endpoint` with `key`; every field of `headers` replaces the client's
// own fields of that name.
WsUpgradeRequest makeUpgradeRequest(const WsEndpoint& endpoint, const HttpHeaders& headers, std::string_view key);

// What is wrong with a 101 answer to the request made with `key` (no Connection: upgrade, no
// Upgrade: websocket, a wrong Sec-WebSocket-Accept), or nullptr when it is sound.
const char* upgradeAnswerProblem(const WsUpgradeAnswer& answer, std::string_view key);

}  // namespace mervik::detail
