/*
 * Looks up record members by name and converts them, remembering the first failure instead of
 * stopping. The typed readers go through find() and report a mismatch through wrongType(), so a
 * caller can read all members in a row and check problem() once at the end.
 */
#include "core/attachment/detail/record_fields.hpp"

#include "util/json.hpp"

namespace mervik::detail {

const boost::json::value* RecordFields::find(std::string_view key) const {
  const auto* value = findMemberFold(object_, key);
  // Treats an explicit null like a missing member, so neither is reported as a problem.
  return value == nullptr || value->is_null() ? nullptr : value;
}

void RecordFields::wrongType(std::string_view key, std::string_view expected) {
  // Keeps the first problem in reading order, not in JSON order: if a caller reads "name" before
  // "size" and both are wrong, "name" is reported.
  if (!problem_) problem_ = Error("the member \"" + std::string(key) + "\" is not " + std::string(expected));
}

void RecordFields::nested(std::string_view key, std::optional<std::size_t> index, const Error& cause) {
  if (problem_) return;
  std::string where = "the member \"" + std::string(key) + "\"";
  // The index counts from 0, so the second bad item of a list is named as "at 1".
  if (index) where += " at " + std::to_string(*index);
  problem_ = Error::wrap(where, cause);
}

std::string RecordFields::text(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return {};
  if (auto s = jsonString(value)) return std::string(*s);
  wrongType(key, "a string");
  return {};
}

bool RecordFields::flag(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return false;
  if (auto b = jsonBool(value)) return *b;
  wrongType(key, "a boolean");
  return false;
}

std::int64_t RecordFields::integer(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return 0;
  if (auto n = jsonInt64(value)) return *n;
  wrongType(key, "a 64-bit integer");
  return 0;
}

const boost::json::array* RecordFields::list(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return nullptr;
  const auto* array = jsonArray(value);
  if (array == nullptr) wrongType(key, "a list");
  return array;
}

std::vector<std::string> RecordFields::texts(std::string_view key) {
  // When the member is not a list, list() has already recorded the problem, and the null check
  // below only has to return.
  const auto* array = list(key);
  std::vector<std::string> out;
  if (array == nullptr) return out;
  out.reserve(array->size());
  for (const auto& item : *array) {
    // A null item reads as the empty string, as for a member.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    auto s = jsonString(&item);
    if (!s) {
      wrongType(key, "a list of strings");
      // One item of a wrong type discards the whole list, including the strings already read.
      return {};
    }
    out.emplace_back(*s);
  }
  return out;
}

Result<const boost::json::object*> recordObject(const boost::json::value& value, std::string_view record) {
  // The cast gives the null pointer the type that Result holds. Callers must therefore check
  // twice: first for an error, then for a null pointer.
  if (value.is_null()) return static_cast<const boost::json::object*>(nullptr);
  if (const auto* object = value.if_object()) return object;
  return fail(std::string(record) + " is not a JSON object");
}

}  // namespace mervik::detail
