/*
 * Turns the members of a JSON object into plain values without an error return on each read. A
 * reader that meets a wrong type gives the zero value and records the mismatch, so callers read
 * all the members they need and then have to check problem() once before using any of them.
 */
#include "core/account/detail/answer_fields.hpp"

#include "util/json.hpp"

namespace mervik::detail {

const boost::json::value* AnswerFields::find(std::string_view key) const {
  // Absent and null both become nullptr here, so the readers return their zero value before any
  // type check and neither case is recorded as a problem.
  const auto* value = findMemberFold(object_, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

void AnswerFields::wrongType(std::string_view key, std::string_view expected) {
  // The first mismatch is kept and later ones are dropped. For "token": 5 the text is: the member
  // "token" is not a string.
  if (!problem_) problem_ = "the member \"" + std::string(key) + "\" is not " + std::string(expected);
}

std::string AnswerFields::text(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return {};
  if (auto s = jsonString(value)) return std::string(*s);
  wrongType(key, "a string");
  return {};
}

bool AnswerFields::flag(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return false;
  if (auto b = jsonBool(value)) return *b;
  wrongType(key, "a boolean");
  return false;
}

std::int64_t AnswerFields::integer(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return 0;
  if (auto n = jsonInt64(value)) return *n;
  wrongType(key, "a 64-bit integer");
  return 0;
}

std::vector<std::string> AnswerFields::texts(std::string_view key) {
  const auto* value = find(key);
  if (value == nullptr) return {};
  const auto* array = jsonArray(value);
  if (array == nullptr) {
    wrongType(key, "a list");
    return {};
  }
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& item : *array) {
    auto s = jsonString(&item);
    if (!s) {
      // One bad item discards the whole list: ["a", 1] gives an empty list and a problem, not a
      // list holding just "a".
      wrongType(key, "a list of strings");
      return {};
    }
    out.emplace_back(*s);
  }
  return out;
}

Error invalidAnswer(std::string detail) {
  return Error("Некорректный ответ сайта Mervik", Error(std::move(detail)));
}

}  // namespace mervik::detail
