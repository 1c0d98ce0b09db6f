/*
 * Keeps header fields in one vector in insertion order and finds them by linear scan, with
 * equalsIgnoreCase deciding every name match. The two validity checks are separate functions that
 * add and set do not call.
 */
#include "net/http_headers.hpp"

#include <algorithm>

namespace mervik {

namespace {
// Independent of the locale, unlike std::tolower, and bytes outside A-Z, negative chars included,
// pass through unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool validHttpFieldName(std::string_view name) {
  // RFC 9110 token characters.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool validHttpFieldValue(std::string_view value) {
  // An empty value passes, since none_of is true for an empty range; an empty name is refused
  // above.
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

HttpHeaders::HttpHeaders(std::initializer_list<HttpHeader> fields) : fields_(fields) {}

void HttpHeaders::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HttpHeader& h) { return equalsIgnoreCase(h.name, name); });
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  first->name = std::move(name);
  first->value = std::move(value);
  // name has been moved from by now, so the comparison must read first->name. Starting at first +
  // 1 keeps the replaced field out of the removal: setting "a" on [A, b, a] overwrites index 0,
  // keeps b and drops index 2.
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const HttpHeader& h) { return equalsIgnoreCase(h.name, first->name); });
  fields_.erase(rest, fields_.end());
}

std::size_t HttpHeaders::remove(std::string_view name) {
  return std::erase_if(fields_, [&](const HttpHeader& h) { return equalsIgnoreCase(h.name, name); });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& h : fields_) {
    // A field with an empty value still gives an engaged optional, so has() reports it as present.
    if (equalsIgnoreCase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::getAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : fields_) {
    if (equalsIgnoreCase(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

bool HttpHeaders::has(std::string_view name) const { return get(name).has_value(); }

}  // namespace mervik
