#pragma once
// Reading the members of a JSON record (a website answer, an attachment record). Names match
// regardless of ASCII letter case (an exact match wins), as the services' own decoders do; an
// absent or null member reads as the zero value; a member of another JSON type is remembered as
// the record's problem and reads as the zero value, so one look at problem() after reading all
// members tells whether the record can be used.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/error.hpp"
#include "util/result.hpp"

namespace mervik {

class JsonFields {
 public:
  // What a null item of a list of texts means: the empty text (as for a null member), or a
  // record that cannot be used.
  enum class NullItems { Empty, Refused };

  // `object` must outlive this reader.
  explicit JsonFields(const boost::json::object& object) : object_(object) {}

  std::string text(std::string_view key);
  bool flag(std::string_view key);
  std::int64_t integer(std::string_view key);
  std::vector<std::string> texts(std::string_view key, NullItems nulls = NullItems::Empty);

  // The member as a list of records decoded by T::fromJson.
  template <typename T>
  std::vector<T> records(std::string_view key) {
    const auto* array = list(key);
    std::vector<T> out;
    if (array == nullptr) return out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto item = T::fromJson((*array)[i]);
      if (!item) {
        nested(key, i, item.error());
        return {};
      }
      out.push_back(std::move(*item));
    }
    return out;
  }

  // The member as one record decoded by T::fromJson; nullopt when absent or null.
  template <typename T>
  std::optional<T> record(std::string_view key) {
    const auto* value = find(key);
    if (value == nullptr) return std::nullopt;
    auto item = T::fromJson(*value);
    if (!item) {
      nested(key, std::nullopt, item.error());
      return std::nullopt;
    }
    return std::move(*item);
  }

  // Why the record cannot be used: the first member read so far that failed; nullopt when every
  // one was fine.
  const std::optional<Error>& problem() const { return problem_; }

 private:
  const boost::json::value* find(std::string_view key) const;
  const boost::json::array* list(std::string_view key);
  void wrongType(std::string_view key, std::string_view expected);
  void nested(std::string_view key, std::optional<std::size_t> index, const Error& cause);

  const boost::json::object& object_;
  std::optional<Error> problem_;
};

}  // namespace mervik
