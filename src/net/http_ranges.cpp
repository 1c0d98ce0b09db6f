/*
 * Turns a request's conditional and range headers into a status, response headers and the byte
 * span to send. Small parsers reduce the raw fields to entity tags, whole-second dates and one
 * inclusive byte range, which evaluateRangeRequest checks against the resource's validators.
 * Preconditions run first and can end the decision early; then If-Range settles whether Range
 * still counts, and parseRange is consulted last. A malformed Range or precondition date counts as
 * absent.
 */
#include "net/http_ranges.hpp"

#include <deque>
#include <limits>
#include <vector>

#include "net/http_date.hpp"

namespace mervik {

namespace {

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // between the quotes
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The result views the text behind `s`, so that text must outlive it. W/"v1" gives weak with
// opaque v1; an unquoted v1 gives nullopt.
std::optional<EntityTag> parseTag(std::string_view s) {
  EntityTag tag;
  s = trim(s);
  if (s.starts_with("W/")) {
    tag.weak = true;
    s.remove_prefix(2);
  }
  // The size check keeps a lone quote from passing as both the opening and the closing one, which
  // would make size() - 2 wrap.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  tag.opaque = s.substr(1, s.size() - 2);
  if (tag.opaque.find('"') != std::string_view::npos) return std::nullopt;
  return tag;
}

// The comma-separated tags of every field named `name`, or {"*"} as a wildcard flag.
struct TagList {
  // Set once the field was sent, even if no tag in it parses: an If-Match with only malformed tags
  // therefore fails instead of being ignored.
  bool present = false;
  bool any = false;
  std::vector<EntityTag> tags;
};

TagList tagList(const HttpHeaders& headers, std::string_view name, std::deque<std::string>& storage) {
  TagList list;
  for (auto value : headers.getAll(name)) {
    list.present = true;
    storage.emplace_back(value);
    std::string_view rest = storage.back();
    while (!rest.empty()) {
      // Commas inside quotes cannot occur in a valid tag, so a plain split is enough.
      auto comma = rest.find(',');
      auto item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      if (item == "*") {
        list.any = true;
      } else if (auto tag = parseTag(item)) {
        list.tags.push_back(*tag);
      }
    }
  }
  return list;
}

// W/"v1" against "v1" matches weakly but not strongly; a weak tag does not even match itself
// strongly.
bool strongMatch(const EntityTag& a, const EntityTag& b) { return !a.weak && !b.weak && a.opaque == b.opaque; }
bool weakMatch(const EntityTag& a, const EntityTag& b) { return a.opaque == b.opaque; }

std::optional<std::chrono::sys_seconds> dateField(const HttpHeaders& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  auto parsed = parseHttpDate(trim(*v));
  if (!parsed) return std::nullopt;  // an invalid date is ignored
  return *parsed;
}

// Digits only; saturates at the maximum instead of overflowing.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The test is n * 10 + digit > kMax rearranged so that it cannot overflow itself. Once n is
    // kMax it stays there, but later characters are still checked for being digits.
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

enum class RangeKind { Ignore, Unsatisfiable, Partial };
struct RangeResult {
  RangeKind kind = RangeKind::Ignore;
  // Both ends are inclusive and mean something only for Partial.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// With size 1000, "bytes=0-499" gives 0 to 499, "bytes=900-" gives 900 to 999, "bytes=-200" gives
// 800 to 999 and "bytes=1000-" is Unsatisfiable.
RangeResult parseRange(std::string_view value, std::uint64_t size) {
  value = trim(value);
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size() || !equalsIgnoreCase(value.substr(0, kUnit.size()), kUnit)) return {};
  value.remove_prefix(kUnit.size());
  std::vector<std::string_view> specs;
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (!item.empty()) specs.push_back(item);
  }
  // Several ranges would need multipart/byteranges; the whole body serves them as well.
  if (specs.size() != 1) return {};
  auto spec = specs.front();
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  auto firstText = trim(spec.substr(0, dash));
  auto lastText = trim(spec.substr(dash + 1));
  if (firstText.empty()) {
    auto suffix = parseNumber(lastText);
    if (!suffix) return {};
    // An empty resource has to leave here, since size - 1 below would wrap.
    if (*suffix == 0 || size == 0) return {RangeKind::Unsatisfiable};
    // A suffix longer than the resource means all of it: 5000 of 1000 bytes gives 0 to 999.
    std::uint64_t n = std::min(*suffix, size);
    return {RangeKind::Partial, size - n, size - 1};
  }
  auto first = parseNumber(firstText);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    auto l = parseNumber(lastText);
    // A reversed range is malformed, not unsatisfiable, so this comes before the size check: for
    // 1000 bytes, "1000-500" is ignored while "1000-1200" is Unsatisfiable.
    if (!l || *l < *first) return {};
    last = std::min(last, *l);
  }
  // Also catches every range on an empty resource, where `last` is just a placeholder 0. Past this
  // point first <= last < size holds.
  if (*first >= size) return {RangeKind::Unsatisfiable};
  return {RangeKind::Partial, *first, last};
}

}  // namespace

HttpRangeDecision evaluateRangeRequest(std::string_view method, const HttpHeaders& request,
                                       const HttpResourceInfo& resource) {
  HttpRangeDecision d;
  d.headers.add("Accept-Ranges", "bytes");
  if (!resource.etag.empty()) d.headers.add("ETag", resource.etag);
  std::optional<std::chrono::sys_seconds> modified;
  if (resource.lastModified) {
    // HTTP dates carry whole seconds. Unrounded, a resource changed at 10.4 s would look newer
    // than a client's date of 10 s and If-Modified-Since would not match.
    modified = std::chrono::floor<std::chrono::seconds>(*resource.lastModified);
    d.headers.add("Last-Modified", formatHttpDate(*resource.lastModified));
  }
  // Stays nullopt without a valid tag; then only "*" can match in the two tag conditions.
  auto current = parseTag(resource.etag);
  const bool safe = method == "GET" || method == "HEAD";
  // The tags point into these copies, so they must stay put as more are added: a deque never
  // moves its elements on emplace_back (a vector did, past 16 fields, leaving the tags dangling).
  std::deque<std::string> storage;

  // Returns a copy of `d`, so headers meant for the refusal must be added before the call, as the
  // 416 case does.
  auto refuse = [&](int status) {
    d.status = status;
    d.offset = 0;
    d.length = 0;
    return d;
  };

  // Preconditions in the order RFC 9110 section 13.2.2 gives.
  auto ifMatch = tagList(request, "If-Match", storage);
  // The tag field decides alone when sent; the date is consulted only in its absence. The same
  // holds for If-None-Match below.
  if (ifMatch.present) {
    bool ok = ifMatch.any;
    for (const auto& tag : ifMatch.tags) ok = ok || (current && strongMatch(tag, *current));
    if (!ok) return refuse(412);
  } else if (auto since = dateField(request, "If-Unmodified-Since"); since && modified && *modified > *since) {
    return refuse(412);
  }

  auto ifNoneMatch = tagList(request, "If-None-Match", storage);
  if (ifNoneMatch.present) {
    bool matched = ifNoneMatch.any;
    for (const auto& tag : ifNoneMatch.tags) matched = matched || (current && weakMatch(tag, *current));
    if (matched) return refuse(safe ? 304 : 412);
  } else if (safe) {
    if (auto since = dateField(request, "If-Modified-Since"); since && modified && *modified <= *since) {
      return refuse(304);
    }
  }

  // From here on each plain `return d` means the whole resource; only the Partial case narrows it.
  d.status = 200;
  d.offset = 0;
  d.length = resource.size;
  auto range = request.get("Range");
  if (method != "GET" || !range) return d;

  if (auto ifRange = request.get("If-Range")) {
    auto value = trim(*ifRange);
    bool fresh = false;
    // A date cannot be mistaken for a tag: even "Wed, ..." lacks the slash of W/.
    if (value.starts_with("\"") || value.starts_with("W/")) {
      auto tag = parseTag(value);
      fresh = tag && current && strongMatch(*tag, *current);
    } else if (auto date = parseHttpDate(value); date && modified) {
      // The date must be equal, not merely as late: it stands for the exact version the client
      // holds a part of.
      fresh = *date == *modified;
    }
    if (!fresh) return d;
  }

  auto r = parseRange(*range, resource.size);
  switch (r.kind) {
    case RangeKind::Ignore:
      return d;
    case RangeKind::Unsatisfiable:
      d.headers.add("Content-Range", "bytes */" + std::to_string(resource.size));
      return refuse(416);
    case RangeKind::Partial:
      d.status = 206;
      d.offset = r.first;
      // Both ends count, so 0 to 499 is 500 bytes. The sum cannot overflow because last is below
      // size.
      d.length = r.last - r.first + 1;
      d.headers.add("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                         std::to_string(resource.size));
      return d;
  }
  return d;
}

}  // namespace mervik
