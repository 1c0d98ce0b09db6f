#pragma once
// Reading a record the page sent: texts and flags as every record of this program is read
// (names folded, absent or null members as zero values), and counters that must fit their
// unsigned type, so a negative or oversized number is refused instead of wrapping around.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/fields/json_fields.hpp"
#include "util/error.hpp"

namespace mervik::journals::detail {

class PageRecordFields {
 public:
  // `object` must outlive this reader.
  explicit PageRecordFields(const boost::json::object& object) : object_(object), fields_(object) {}

  std::string text(std::string_view key) { return fields_.text(key); }
  bool flag(std::string_view key) { return fields_.flag(key); }

  // An unsigned counter of type T; 0 when absent or null.
  template <class T>
  T count(std::string_view key) {
    static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
    auto n = unsignedMember(key);
    if (!n || *n > std::numeric_limits<T>::max()) {
      outOfRange(key, std::numeric_limits<T>::digits);
      return 0;
    }
    return static_cast<T>(*n);
  }

  // The first member that could not be read, nullopt when all were fine.
  std::optional<Error> problem() const;

 private:
  // The member as a non-negative integer (0 when absent or null); nullopt when it is not one.
  std::optional<std::uint64_t> unsignedMember(std::string_view key) const;
  void outOfRange(std::string_view key, int bits);

  const boost::json::object& object_;
  JsonFields fields_;
  std::optional<Error> range_;
};

}  // namespace mervik::journals::detail
