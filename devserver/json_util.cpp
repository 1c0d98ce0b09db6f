/*
 * Reads typed members from parsed JSON objects without throwing on a missing or mistyped one, and
 * builds the matching answers. The functions share no state; handlers and record loaders combine
 * them freely.
 */
#include "devserver/json_util.hpp"

#include "util/json.hpp"

namespace mervik::devserver {

namespace json = boost::json;

// An empty result may also be a member that really holds ""; callers that must tell these apart
// need another check.
std::string getString(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

std::optional<bool> getBool(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_bool()) return std::nullopt;
  return it->value().get_bool();
}

std::optional<std::int64_t> getInt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return jsonInt64(&it->value());
}

// An empty array gives an empty vector, not nullopt. One wrong element rejects the whole list
// rather than being skipped.
std::optional<std::vector<std::string>> getStrings(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : it->value().get_array()) {
    if (!v.is_string()) return std::nullopt;
    out.emplace_back(v.get_string());
  }
  return out;
}

Result<json::object> parseObject(std::string_view text, std::size_t maxBytes) {
  JsonLimits limits;
  limits.maxBytes = maxBytes;
  auto parsed = parseJson(text, limits);
  if (!parsed) return fail(parsed.error());
  // Valid JSON of another type, such as "[1]", fails here, so callers can use the result as an
  // object directly.
  if (!parsed->is_object()) return fail("invalid JSON: expected an object");
  return std::move(parsed->get_object());
}

WebResponse jsonResponse(int status, const json::value& body) {
  WebResponse r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.headers.set("Cache-Control", "no-store");
  r.body = serializeJson(body);
  return r;
}

std::string bearerToken(const WebRequest& request) {
  std::string_view value = request.header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The scheme ignores case, so "bearer abc" gives "abc". "Bearer " with nothing after it gives
  // "".
  if (value.size() <= kPrefix.size() || !equalsIgnoreCase(value.substr(0, kPrefix.size()), kPrefix)) return {};
  return std::string(value.substr(kPrefix.size()));
}

}  // namespace mervik::devserver
