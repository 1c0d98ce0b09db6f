#pragma once
// Small JSON helpers shared by the devserver's handlers: exact-key getters that treat a missing
// member and one of the wrong type alike, object parsing with a size limit, JSON answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "net/web_listener.hpp"
#include "util/result.hpp"

namespace mervik::devserver {

// The text of member `key`, or "" when it is absent or not a string.
std::string getString(const boost::json::object& o, std::string_view key);
// The value of member `key` when it is a boolean.
std::optional<bool> getBool(const boost::json::object& o, std::string_view key);
// The value of member `key` when it is an integer (or an integral number) that fits in int64.
std::optional<std::int64_t> getInt(const boost::json::object& o, std::string_view key);
// The strings of array member `key`; nullopt when it is absent, not an array, or holds a non-string.
std::optional<std::vector<std::string>> getStrings(const boost::json::object& o, std::string_view key);

// Parses `text` as one JSON object of at most `maxBytes` bytes.
[[nodiscard]] Result<boost::json::object> parseObject(std::string_view text, std::size_t maxBytes = 1024 * 1024);

// A JSON answer ("application/json", compact, members in insertion order).
WebResponse jsonResponse(int status, const boost::json::value& body);
// The bearer credential of an Authorization header, or "".
std::string bearerToken(const WebRequest& request);

}  // namespace mervik::devserver
