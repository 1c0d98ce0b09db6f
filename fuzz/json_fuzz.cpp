// Parsing arbitrary text never crashes; an accepted document serialises (sorted) to JSON that
// parses to the same structure again. Boost.JSON 1.81 converts decimal text to double without
// exact rounding, so numbers held as double may move by a few units in the last place.

#include <cmath>
#include <cstdlib>

#include "util/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameDouble(double a, double b) {
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= 1e-12 * std::fmax(std::fabs(a), std::fabs(b));
}

// Equal values (parsing leaves no duplicate names, so member order can be ignored), doubles
// compared as above.
bool similar(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_double()) return sameDouble(a.get_double(), b.get_double());
  if (const auto* arr = a.if_array()) {
    const auto& other = b.get_array();
    if (arr->size() != other.size()) return false;
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (!similar((*arr)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* obj = a.if_object()) {
    const auto& other = b.get_object();
    if (obj->size() != other.size()) return false;
    for (const auto& member : *obj) {
      const auto* match = other.if_contains(member.key());
      if (match == nullptr || !similar(member.value(), *match)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = mervik::parseJson(text);
  if (!parsed) {
    check(parsed.error().text().rfind("invalid JSON", 0) == 0);
    return 0;
  }
  std::string sorted = mervik::serializeSorted(*parsed);
  auto again = mervik::parseJson(sorted);
  check(again.has_value() && similar(*parsed, *again));
  // Insertion-order output keeps the structure too.
  auto plain = mervik::parseJson(mervik::serializeJson(*parsed));
  check(plain.has_value() && similar(*parsed, *plain));

  if (const auto* object = parsed->if_object()) {
    for (const auto& member : *object) check(mervik::findMemberFold(*object, member.key()) != nullptr);
  }
  return 0;
}
