// The scanner accepts exactly the documents parseJson accepts, never crashes, and what it hands
// out agrees with parseJson's value: the top-level kind and size, each member's name, and each
// member's text, which parses on its own to the value parseJson kept for that name.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "util/json.hpp"
#include "util/json_scan.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

mervik::JsonKind kindOf(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return mervik::JsonKind::Null;
    case boost::json::kind::bool_:
      return mervik::JsonKind::Bool;
    case boost::json::kind::string:
      return mervik::JsonKind::String;
    case boost::json::kind::array:
      return mervik::JsonKind::Array;
    case boost::json::kind::object:
      return mervik::JsonKind::Object;
    default:
      return mervik::JsonKind::Number;
  }
}

// Equal JSON, but for doubles within a few units in the last place: Boost.JSON 1.81 does not
// round decimal numbers exactly, and the same digits can read one ulp apart in two documents.
bool nearlyEqual(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.is_object() && b.is_object()) {
    const auto &o = a.get_object(), &p = b.get_object();
    if (o.size() != p.size()) return false;
    for (const auto& member : o) {
      const auto* other = p.if_contains(member.key());
      if (other == nullptr || !nearlyEqual(member.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!nearlyEqual(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = mervik::parseJson(text);
  auto scanned = mervik::scanJson(text);
  check(scanned.has_value() == parsed.has_value());
  // The same agreement under a far deeper bound (the one server events get).
  const mervik::JsonLimits deep{.maxDepth = 4096};
  check(mervik::scanJson(text, deep).has_value() == mervik::parseJson(text, deep).has_value());
  if (!scanned) {
    check(scanned.error().text().rfind("invalid JSON", 0) == 0);
  } else {
    check(scanned->kind == kindOf(*parsed));
    if (const auto* array = parsed->if_array()) check(scanned->size == array->size());
    if (const auto* object = parsed->if_object()) check(scanned->size >= object->size());  // duplicates
    if (scanned->kind == mervik::JsonKind::String) {
      std::string scratch;
      check(mervik::jsonStringText(*scanned, scratch) == std::string_view(parsed->get_string()));
    }
  }

  // The last text seen for each name: the member parseJson keeps.
  std::map<std::string, std::string> last;
  std::size_t members = 0;
  auto objectScan = mervik::scanJsonObject(text, [&](std::string_view name, const mervik::JsonSpan& value) {
    ++members;
    last[std::string(name)] = std::string(value.text);
    auto alone = mervik::scanJson(value.text);
    check(alone.has_value() && alone->kind == value.kind && alone->size == value.size && alone->text == value.text);
  });
  check(objectScan.has_value() == (parsed.has_value() && parsed->is_object()));
  if (!objectScan) return 0;
  const auto& object = parsed->get_object();
  check(members == scanned->size && last.size() == object.size());
  for (const auto& [name, valueText] : last) {
    const auto* kept = object.if_contains(name);
    check(kept != nullptr);
    auto alone = mervik::parseJson(valueText);
    check(alone.has_value() && nearlyEqual(*alone, *kept));
  }
  return 0;
}
