/*
 * Converts the transport's configuration between JSON and Config. Decoding walks an object's
 * members in order and compares each name with the known ones, so a later match overwrites an
 * earlier one. The first bad member ends the decoding with its error, and no partly filled Config
 * comes back. The toJson functions go the other way, writing lowercase names and Base64 for the
 * byte fields.
 */
#include "core/direct/config.hpp"

#include <boost/json/object.hpp>

#include "util/base64.hpp"
#include "util/json.hpp"

namespace mervik::direct {

namespace json = boost::json;

namespace {

// Folds ASCII letters only, whatever the locale: "Key" matches "key", while all other bytes must
// be equal.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Null becomes an empty string that the caller assigns, so a later null member clears an earlier
// value. `name` serves the error text only.
Result<std::string> stringField(const json::value& value, std::string_view name) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return fail("direct: \"" + std::string(name) + "\" is not a string");
  return std::string(value.get_string());
}

Result<Bytes> bytesField(const json::value& value, std::string_view name) {
  if (value.is_null()) return Bytes();
  if (!value.is_string()) return fail("direct: \"" + std::string(name) + "\" is not a Base64 string");
  Result<Bytes> bytes = base64Decode(std::string_view(value.get_string()));
  // The decoder's error does not know which member it was reading, so the name is added here.
  if (!bytes) return fail(Error::wrap("direct: \"" + std::string(name) + "\"", bytes.error()));
  return bytes;
}

Result<PeerInfo> parsePeer(const json::value& value) {
  PeerInfo peer;
  // A null peer is not an error: it stays in the map under its id, with an empty key and address.
  if (value.is_null()) return peer;
  if (!value.is_object()) return fail("direct: a peer is not an object");
  for (const auto& member : value.get_object()) {
    const std::string_view name = member.key();
    if (sameName(name, "key")) {
      Result<Bytes> key = bytesField(member.value(), "key");
      if (!key) return fail(key.error());
      peer.Key = std::move(*key);
    } else if (sameName(name, "address")) {
      Result<std::string> address = stringField(member.value(), "address");
      if (!address) return fail(address.error());
      peer.Address = std::move(*address);
    }
  }
  return peer;
}

// Peer ids are kept exactly as written, unlike member names, so "A" and "a" are two peers. One bad
// peer fails the whole map.
Result<std::map<std::string, PeerInfo>> parsePeers(const json::value& value) {
  std::map<std::string, PeerInfo> peers;
  if (value.is_null()) return peers;
  if (!value.is_object()) return fail("direct: \"peers\" is not an object");
  for (const auto& member : value.get_object()) {
    Result<PeerInfo> peer = parsePeer(member.value());
    if (!peer) return fail(peer.error());
    peers.insert_or_assign(std::string(member.key()), std::move(*peer));
  }
  return peers;
}

}  // namespace

// A null member is accepted, but a null `value` is an error, which is why voiceEvent tests for
// null before calling this.
Result<Config> decodeConfig(const json::value& value) {
  if (!value.is_object()) return fail("direct: not an object");
  Config config;
  for (const auto& member : value.get_object()) {
    const std::string_view name = member.key();
    if (sameName(name, "id")) {
      Result<std::string> id = stringField(member.value(), "id");
      if (!id) return fail(id.error());
      config.ID = std::move(*id);
    } else if (sameName(name, "key")) {
      Result<Bytes> key = bytesField(member.value(), "key");
      if (!key) return fail(key.error());
      config.Key = std::move(*key);
    } else if (sameName(name, "server")) {
      Result<std::string> server = stringField(member.value(), "server");
      if (!server) return fail(server.error());
      config.Server = std::move(*server);
    } else if (sameName(name, "ticket")) {
      Result<Bytes> ticket = bytesField(member.value(), "ticket");
      if (!ticket) return fail(ticket.error());
      config.Ticket = std::move(*ticket);
    } else if (sameName(name, "peers")) {
      Result<std::map<std::string, PeerInfo>> peers = parsePeers(member.value());
      if (!peers) return fail(peers.error());
      // Replaces the whole map: a second "peers" member is not merged with the first.
      config.Peers = std::move(*peers);
    }
  }
  return config;
}

Result<Config> parseConfig(std::string_view text) {
  Result<json::value> value = parseJson(text);
  if (!value) return fail(value.error());
  return decodeConfig(*value);
}

json::value toJson(const PeerInfo& peer) {
  json::object out;
  out["key"] = base64Encode(peer.Key);
  if (!peer.Address.empty()) out["address"] = peer.Address;
  return out;
}

// Leaving out an empty "server" or "ticket" loses nothing, since decoding leaves the field of an
// absent member empty. "peers" is written even when there are none, as {}.
json::value toJson(const Config& config) {
  json::object out;
  out["id"] = config.ID;
  out["key"] = base64Encode(config.Key);
  if (!config.Server.empty()) out["server"] = config.Server;
  if (!config.Ticket.empty()) out["ticket"] = base64Encode(config.Ticket);
  json::object peers;
  for (const auto& [id, peer] : config.Peers) peers[id] = toJson(peer);
  out["peers"] = std::move(peers);
  return out;
}

}  // namespace mervik::direct
