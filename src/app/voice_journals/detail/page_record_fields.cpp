/*
 * Reads the page's counters strictly. A member is first brought to 64 bits whatever JSON number
 * kind holds it, then count checks it against the narrower type.
 */
#include "app/voice_journals/detail/page_record_fields.hpp"

#include <cmath>

#include "util/json.hpp"

namespace mervik::journals::detail {

std::optional<std::uint64_t> PageRecordFields::unsignedMember(std::string_view key) const {
  const auto* value = findMemberFold(object_, key);
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64()) {
    if (value->get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value->get_int64());
  }
  if (value->is_double()) {
    // The page's numbers are doubles; a whole one below 2^64 is still a count.
    double d = value->get_double();
    // The range is tested before the cast, which is undefined for values that do not fit. 3.0
    // gives 3, while 2.5, -1.0 and NaN are refused.
    if (d >= 0 && d < 18446744073709551616.0 && d == std::floor(d)) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

void PageRecordFields::outOfRange(std::string_view key, int bits) {
  // Later misfits do not replace the first one.
  if (!range_) {
    range_ = Error("the member \"" + std::string(key) + "\" is not an unsigned " + std::to_string(bits) +
                   "-bit integer");
  }
}

std::optional<Error> PageRecordFields::problem() const {
  // A text or flag problem is reported ahead of a count problem, whichever was read first.
  if (fields_.problem()) return fields_.problem();
  return range_;
}

}  // namespace mervik::journals::detail
