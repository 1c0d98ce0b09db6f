#pragma once
// A validating JSON scanner: checks a document as parseJson would (same acceptance, same
// limits) without building a value, and hands out the top-level members of an object as the
// exact text they have in the document. For reading a few keys of large documents that are
// otherwise passed on untouched.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/json.hpp"
#include "util/result.hpp"

namespace mervik {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One value as it stands in a scanned document: a view into the document's text (strings
// with their quotes, containers with their brackets).
struct JsonSpan {
  JsonKind kind = JsonKind::Null;
  std::string_view text;
  std::size_t size = 0;  // elements of an array, members of an object (duplicates counted)
};

namespace detail {
struct JsonMemberSink {
  void* target;
  void (*call)(void* target, std::string_view name, const JsonSpan& value);
};
Result<JsonSpan> scanJsonDocument(std::string_view text, const JsonLimits& limits, const JsonMemberSink* members);
}  // namespace detail

// Checks that `text` is one JSON document that parseJson(text, limits) accepts, and returns
// its top-level value. Fails with an Error whose text begins "invalid JSON" otherwise.
[[nodiscard]] inline Result<JsonSpan> scanJson(std::string_view text, const JsonLimits& limits = {}) {
  return detail::scanJsonDocument(text, limits, nullptr);
}

// As scanJson, for a document that must be an object: calls onMember(name, value) for each
// top-level member in document order, duplicates included (parseJson keeps the last one).
// `name` has its escapes resolved and is valid only during the call; `value` views `text`.
// Members are handed out while scanning, so they may have been seen before a later part of
// the document turns out invalid: act on them only when the scan succeeds.
template <typename OnMember>
[[nodiscard]] Result<void> scanJsonObject(std::string_view text, OnMember&& onMember, const JsonLimits& limits = {}) {
  using F = std::remove_reference_t<OnMember>;
  detail::JsonMemberSink sink{const_cast<void*>(static_cast<const void*>(std::addressof(onMember))),
                              [](void* target, std::string_view name, const JsonSpan& value) {
                                (*static_cast<F*>(target))(name, value);
                              }};
  auto scanned = detail::scanJsonDocument(text, limits, &sink);
  if (!scanned) return fail(scanned.error());
  return {};
}

// The text of a string value from a successful scan, escapes resolved: a view into the
// document when it has no escapes, otherwise into `scratch` (which is overwritten).
std::string_view jsonStringText(const JsonSpan& value, std::string& scratch);

// Rewrites every \u escape of a UTF-16 surrogate that has no partner (a high one not followed
// by a \u escape of a low one, or a low one on its own) as \ufffd, the character a lenient
// decoder reads there; everything else stays byte for byte, and the length is unchanged. Such
// escapes are grammatical JSON but name no character, so the scanner and parseJson refuse them.
// Meant for text that is otherwise JSON: a backslash always opens an escape. Answers whether
// anything was rewritten.
bool repairJsonSurrogateEscapes(std::string& text);

}  // namespace mervik
