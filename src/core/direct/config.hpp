#pragma once
// The transport's configuration as the server sends it: the "direct" object of a "state" event.

#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik::direct {

struct PeerInfo {
  Bytes Key;            // the peer's X25519 public key, 32 bytes when sound
  std::string Address;  // candidate "ip:port", empty when the server has none
};

struct Config {
  std::string ID;                       // own voice id
  Bytes Key;                            // the public key the server holds for us
  std::string Server;                   // the server's UDP endpoint "ip:port", may be empty
  Bytes Ticket;                         // registration ticket, 63 bytes when present
  std::map<std::string, PeerInfo> Peers;  // by peer voice id
};

// Decodes a "direct" object (decodeConfig) or its JSON text (parseConfig). Member names match regardless of letter case and the last matching
// member wins; unknown members are ignored; null leaves a field empty. Byte fields are standard
// padded Base64. A member of the wrong JSON type or bad Base64 is an error. The values are not
// judged here (ids, key sizes, addresses): `Transport::Configure` does that.
[[nodiscard]] Result<Config> decodeConfig(const boost::json::value& value);
[[nodiscard]] Result<Config> parseConfig(std::string_view json);

// The JSON form: "id", "key", "server" and "ticket" only when non-empty, "peers" (an object,
// "address" only when non-empty).
boost::json::value toJson(const Config& config);
boost::json::value toJson(const PeerInfo& peer);

}  // namespace mervik::direct
