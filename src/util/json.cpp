/*
 * Wraps Boost.JSON with a parser that turns failures into error values, typed readers that answer
 * nullopt or nullptr on a mismatch, and a writer that stays valid JSON for non-finite doubles.
 * Parsing checks the size, builds the value, then looks for overflowed numbers, first in the value
 * and, when the text hints at one, by a second parse. The member readers pass the result of a name
 * lookup straight to a typed reader, which accepts a null pointer. Returned pointers and views
 * refer into the caller's value, so they must not outlive it or a change to it.
 */
#include "util/json.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace mervik {

namespace {

// Folds only A to Z, so the bytes of non-ASCII characters must match exactly and the locale plays
// no part.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Boost.JSON writes non-finite doubles as "Infinity" and "NaN", which are not JSON.
void writeValue(const boost::json::value& value, bool sorted, std::string& out) {
  if (const auto* object = value.if_object()) {
    // Sorting pointers leaves the object itself untouched and copies no members.
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(object->size());
    for (const auto& member : *object) members.push_back(&member);
    if (sorted) {
      // Keys compare byte by byte, so "B" comes before "a" and "a10" before "a2".
      std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
    }
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      out += boost::json::serialize(members[i]->key());
      out += ':';
      // One level of recursion per level of nesting; for parsed values maxDepth bounds it.
      writeValue(members[i]->value(), sorted, out);
    }
    out += '}';
  } else if (const auto* array = value.if_array()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ',';
      writeValue((*array)[i], sorted, out);
    }
    out += ']';
  } else if (const auto* d = value.if_double(); d != nullptr && !std::isfinite(*d)) {
    // An array keeps its length this way: 1 followed by an infinity is written as [1,null].
    out += "null";
  } else {
    out += boost::json::serialize(value);
  }
}

// Boost.JSON turns numbers beyond the double range into infinities instead of refusing them.
bool allFinite(const boost::json::value& value) {
  if (const auto* d = value.if_double()) return std::isfinite(*d);
  if (const auto* object = value.if_object()) {
    return std::all_of(object->begin(), object->end(), [](const auto& m) { return allFinite(m.value()); });
  }
  if (const auto* array = value.if_array()) return std::all_of(array->begin(), array->end(), allFinite);
  return true;
}

// Whether the text has a number Boost.JSON could turn into an infinity: one with an exponent or
// with more digits than the largest double. Strings may match too; that only costs a check.
bool mayHoldHugeNumber(std::string_view text) {
  std::size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // The largest double has 309 digits, so a run of up to 308 without an exponent is in range
      // and the 309th digit asks for the check.
      if (++digits > 308) return true;
    } else {
      // A digit must stand right before the letter: 1e999 and 1.5E400 match, the e in true does
      // not.
      if (digits > 0 && (c == 'e' || c == 'E')) return true;
      digits = 0;
    }
  }
  return false;
}

// A parse that keeps nothing and refuses a number beyond the double range wherever it stands,
// also under a key that a later duplicate replaces (which the parsed value no longer shows).
struct FiniteNumbers {
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;
  // No size limits of its own, because the first parse has already accepted the text.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double d, string_view, error_code& ec) {
    if (std::isfinite(d)) return true;
    // A handler that returns false must also set the error code; allNumbersFinite reads its
    // verdict from it.
    ec = boost::json::make_error_code(boost::json::error::exponent_overflow);
    return false;
  }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

bool allNumbersFinite(std::string_view text, const boost::json::parse_options& options) {
  boost::json::basic_parser<FiniteNumbers> parser(options);
  boost::system::error_code ec;
  // The false says that no more text follows. Any error counts as a bad number here, so the
  // options must be those of the first parse: a smaller depth limit would be misreported as a
  // number out of range.
  parser.write_some(false, text.data(), text.size(), ec);
  return !ec;
}

}  // namespace

Result<boost::json::value> parseJson(std::string_view text) { return parseJson(text, JsonLimits{}); }

Result<boost::json::value> parseJson(std::string_view text, const JsonLimits& limits) {
  // Checked before parsing, so an oversized document costs no parse work or memory.
  if (text.size() > limits.maxBytes) return fail("invalid JSON: document too large");
  try {
    boost::json::parse_options options;
    options.max_depth = limits.maxDepth;
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec, {}, options);
    if (ec) return fail("invalid JSON: " + ec.message());
    // The second parse runs only if the value looks finite and the scan finds a candidate. For
    // {"a":1e999,"a":1} the value keeps just the 1 and passes allFinite, but the scan sees 1e and
    // allNumbersFinite then refuses the text.
    if (!allFinite(value) || (mayHoldHugeNumber(text) && !allNumbersFinite(text, options))) {
      return fail("invalid JSON: number out of range");
    }
    return value;
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

// An exact match wins wherever it stands; otherwise the first folded match does. With
// {"ID":1,"id":2}, "id" finds 2 and "Id" finds 1.
const boost::json::value* findMemberFold(const boost::json::object& object, std::string_view key) {
  if (const auto* exact = object.if_contains(key)) return exact;
  for (const auto& member : object) {
    if (equalFoldAscii(member.key(), key)) return &member.value();
  }
  return nullptr;
}

std::optional<std::string_view> jsonString(const boost::json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // An empty string gives an engaged, empty view, distinct from nullopt.
  return std::string_view(value->get_string());
}

// Accepts a whole number in whichever form it is held: 5, 5.0 and 5e0 all give 5, while 5.5 and
// the string "5" give nullopt.
std::optional<std::int64_t> jsonInt64(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->if_int64()) return *i;
  if (const auto* u = value->if_uint64()) {
    // Compared as unsigned, since the cast below would turn 9223372036854775808 into a negative
    // number.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* d = value->if_double()) {
    // -2^63 and 2^63 are exact doubles; the range is half-open because 2^63 does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    // The negated test also refuses NaN, for which both comparisons are false. It must come before
    // the cast, which is undefined for a double outside the range.
    if (!(*d >= -kLimit && *d < kLimit) || std::trunc(*d) != *d) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<bool> jsonBool(const boost::json::value* value) {
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->get_bool();
}

// Passing null through lets lookups be chained with a single check at the end.
const boost::json::object* jsonObject(const boost::json::value* value) {
  return value == nullptr ? nullptr : value->if_object();
}

const boost::json::array* jsonArray(const boost::json::value* value) {
  return value == nullptr ? nullptr : value->if_array();
}

// A missing member, a JSON null and a member of another type all give nullopt; a caller that must
// tell them apart needs findMemberFold.
std::optional<std::string_view> memberString(const boost::json::object& object, std::string_view key) {
  return jsonString(findMemberFold(object, key));
}
std::optional<std::int64_t> memberInt64(const boost::json::object& object, std::string_view key) {
  return jsonInt64(findMemberFold(object, key));
}
std::optional<bool> memberBool(const boost::json::object& object, std::string_view key) {
  return jsonBool(findMemberFold(object, key));
}
const boost::json::object* memberObject(const boost::json::object& object, std::string_view key) {
  return jsonObject(findMemberFold(object, key));
}
const boost::json::array* memberArray(const boost::json::object& object, std::string_view key) {
  return jsonArray(findMemberFold(object, key));
}

// Members come out in the object's own iteration order.
std::string serializeJson(const boost::json::value& value) {
  std::string out;
  writeValue(value, false, out);
  return out;
}

// Sorting applies at each level of nesting while arrays keep their order, so values that differ
// only in member order give the same text.
std::string serializeSorted(const boost::json::value& value) {
  std::string out;
  writeValue(value, true, out);
  return out;
}

}  // namespace mervik
