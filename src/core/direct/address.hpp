#pragma once
// Literal UDP addresses ("192.0.2.1:4000", "[2001:db8::1]:4000") as the server names them.

#include <optional>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace mervik::direct {

using Endpoint = boost::asio::ip::udp::endpoint;

// The endpoint of a literal address and decimal port, or nullopt for anything else (host names
// included). IPv4-mapped IPv6 addresses come back as IPv4, the form the IPv4 socket reports.
std::optional<Endpoint> parseEndpoint(std::string_view text);

}  // namespace mervik::direct
