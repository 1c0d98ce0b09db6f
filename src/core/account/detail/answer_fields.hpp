#pragma once
// Reading the members of a website answer. Names match regardless of ASCII letter case (an exact
// match wins), as the website's own decoders do; an absent or null member reads as the zero
// value; a member of another JSON type makes the whole answer invalid.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace mervik::detail {

class AnswerFields {
 public:
  // `object` must outlive this reader.
  explicit AnswerFields(const boost::json::object& object) : object_(object) {}

  std::string text(std::string_view key);
  bool flag(std::string_view key);
  std::int64_t integer(std::string_view key);
  std::vector<std::string> texts(std::string_view key);

  // Why the object is unusable: the first member read so far that had another type; nullopt
  // when every one was fine.
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  const boost::json::value* find(std::string_view key) const;
  void wrongType(std::string_view key, std::string_view expected);

  const boost::json::object& object_;
  std::optional<std::string> problem_;
};

// The error of an answer that cannot be decoded; `detail` says why (kept as the cause, for logs).
Error invalidAnswer(std::string detail);

}  // namespace mervik::detail
