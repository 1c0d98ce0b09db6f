#pragma once
// An ordered list of HTTP header fields with case-insensitive names. Repeated fields are kept
// in arrival order (Set-Cookie, Vary, ...); lookups ignore the case of the name. Shared by the
// HTTP client, the web listener and the WebSocket client. Not thread-safe (a plain value).

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervik {

// True when `a` and `b` are equal ignoring ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Whether a field may go out as it is: a name of token characters, a value without CR, LF or
// NUL (which would end the field early and let the rest pass for fields or a body of its own).
bool validHttpFieldName(std::string_view name);
bool validHttpFieldValue(std::string_view value);

struct HttpHeader {
  std::string name;   // as received or as added (case preserved)
  std::string value;  // without surrounding spaces
};

class HttpHeaders {
 public:
  using const_iterator = std::vector<HttpHeader>::const_iterator;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeader> fields);

  // Appends a field, keeping earlier fields of the same name.
  void add(std::string name, std::string value);
  // Replaces every field named `name` with one field (appended where the first one was, or at the end).
  void set(std::string name, std::string value);
  // Removes every field named `name`; returns how many were removed.
  std::size_t remove(std::string_view name);

  // The first value of `name`, or nullopt. The view lives until this list is modified.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name` in order (empty when absent). Views live until this list is modified.
  std::vector<std::string_view> getAll(std::string_view name) const;
  bool has(std::string_view name) const;

  // The fields in order, with repeats.
  const std::vector<HttpHeader>& fields() const { return fields_; }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<HttpHeader> fields_;
};

}  // namespace mervik
