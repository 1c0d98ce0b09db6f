#pragma once
// JSON documents over Boost.JSON: parsing into Error values, member lookup that ignores ASCII
// letter case (as the services' JSON decoders do), typed getters that refuse the wrong JSON
// type, and compact serialisation either in member insertion order or with sorted keys.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/result.hpp"

namespace mervik {

struct JsonLimits {
  std::size_t maxDepth = 64;  // nesting of arrays and objects
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
};

// Parses one standard JSON document (no comments, no trailing commas, valid UTF-8). A malformed,
// too deep or too large document, or one with a number beyond the double range, gives an Error
// whose text begins "invalid JSON". Object members keep their order; of duplicate names the
// last one is kept.
[[nodiscard]] Result<boost::json::value> parseJson(std::string_view text);
[[nodiscard]] Result<boost::json::value> parseJson(std::string_view text, const JsonLimits& limits);

// The member named exactly `key`, else the first whose name equals `key` ignoring ASCII letter
// case, else nullptr. The pointer refers into `object`.
const boost::json::value* findMemberFold(const boost::json::object& object, std::string_view key);

// Typed views of a value; nullopt / nullptr when `value` is null or of another JSON type.
// Views and pointers refer into `value`.
std::optional<std::string_view> jsonString(const boost::json::value* value);
// Integers as int64, uint64 or integral doubles, when they fit in int64.
std::optional<std::int64_t> jsonInt64(const boost::json::value* value);
std::optional<bool> jsonBool(const boost::json::value* value);
const boost::json::object* jsonObject(const boost::json::value* value);
const boost::json::array* jsonArray(const boost::json::value* value);

// The typed getters applied to findMemberFold(object, key).
std::optional<std::string_view> memberString(const boost::json::object& object, std::string_view key);
std::optional<std::int64_t> memberInt64(const boost::json::object& object, std::string_view key);
std::optional<bool> memberBool(const boost::json::object& object, std::string_view key);
const boost::json::object* memberObject(const boost::json::object& object, std::string_view key);
const boost::json::array* memberArray(const boost::json::object& object, std::string_view key);

// Compact JSON, object members in insertion order. Non-finite doubles (which JSON cannot
// express) are written as null.
std::string serializeJson(const boost::json::value& value);
// Compact JSON with the members of every object sorted by the bytes of their names (arrays keep
// their order): a canonical form for signing and comparison. Non-finite doubles become null.
std::string serializeSorted(const boost::json::value& value);

}  // namespace mervik
