/*
 * Looks up members and converts them to plain values, noting a failure instead of stopping. Each
 * reader goes through find, and a failed conversion goes to wrongType or nested, which share one
 * problem slot.
 */
#include "core/fields/json_fields.hpp"

#include "util/json.hpp"

namespace mervik {

const boost::json::value* JsonFields::find(std::string_view key) const {
  const auto* value = findMemberFold(object_, key);
  // Null is reported like a missing member, so callers need a single test for both.
  return value == nullptr || value->is_null() ? nullptr : value;
}

void JsonFields::wrongType(std::string_view key, std::string_view expected) {
  // Only the first problem is kept; later ones do not replace it.
  if (!problem_) problem_ = Error("the member \"" + std::string(key) + "\" is not " + std::string(expected));
}

void JsonFields::nested(std::string_view key, std::optional<std::size_t> index, const Error& cause) {
  if (problem_) return;
  std::string where = "the member \"" + std::string(key) + "\"";
  if (index) where += " at " + std::to_string(*index);
  problem_ = Error::wrap(where, cause);
}

std::string JsonFields::text(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return {};
  if (auto s = jsonString(value)) return std::string(*s);
  wrongType(key, "a string");
  return {};
}

bool JsonFields::flag(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return false;
  if (auto b = jsonBool(value)) return *b;
  wrongType(key, "a boolean");
  return false;
}

std::int64_t JsonFields::integer(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return 0;
  if (auto n = jsonInt64(value)) return *n;
  wrongType(key, "a 64-bit integer");
  return 0;
}

const boost::json::array* JsonFields::list(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return nullptr;
  const auto* array = jsonArray(value);
  if (array == nullptr) wrongType(key, "a list");
  // Null also after a wrong type, so callers treat that like an absent list.
  return array;
}

std::vector<std::string> JsonFields::texts(std::string_view key, NullItems nulls) {
  const auto* array = list(key);
  std::vector<std::string> out;
  if (array == nullptr) return out;
  out.reserve(array->size());
  for (const auto& item : *array) {
    // With Empty, ["a", null] gives "a" and an empty text; with Refused the null fails the string
    // test below.
    if (item.is_null() && nulls == NullItems::Empty) {
      out.emplace_back();
      continue;
    }
    auto s = jsonString(&item);
    if (!s) {
      wrongType(key, "a list of strings");
      // One bad item discards the texts already read.
      return {};
    }
    out.emplace_back(*s);
  }
  return out;
}

}  // namespace mervik
