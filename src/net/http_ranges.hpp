#pragma once
// Conditional and range requests for a static resource (RFC 9110 sections 13 and 14): decides
// between 200, 206, 304, 412 and 416 from the request's headers and the resource's validators.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_headers.hpp"

namespace mervik {

struct HttpResourceInfo {
  std::uint64_t size = 0;
  // The entity tag with its quotes, e.g. "\"v1\"" or "W/\"v1\""; empty when the resource has none.
  std::string etag;
  std::optional<std::chrono::system_clock::time_point> lastModified;
};

struct HttpRangeDecision {
  int status = 200;  // 200, 206, 304, 412 or 416
  // The part of the resource to send as the body (the whole of it for 200; nothing for 304,
  // 412 and 416).
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Accept-Ranges, ETag, Last-Modified and, for 206 and 416, Content-Range. Content-Length is
  // left to the server, which knows the body it sends.
  HttpHeaders headers;
};

// The answer to `method` (GET, HEAD or another) for a resource described by `resource`:
// If-Match / If-Unmodified-Since failing → 412; If-None-Match / If-Modified-Since matching →
// 304 for GET and HEAD (412 for other methods with If-None-Match); one satisfiable
// "Range: bytes=a-b", "a-" or "-n" on a GET → 206; an unsatisfiable one → 416 with
// "bytes */size"; several ranges, a malformed Range or a stale If-Range → the whole body, 200.
HttpRangeDecision evaluateRangeRequest(std::string_view method, const HttpHeaders& requestHeaders,
                                       const HttpResourceInfo& resource);

}  // namespace mervik
