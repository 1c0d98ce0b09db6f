/*
 * Builds media answers from memory or from an open file. Both variants let evaluateRangeRequest
 * choose the status, extra headers and byte window, then attach that window only when the status
 * carries content.
 */
#include "core/client/media/media_response.hpp"

#include <memory>

#include "net/http_ranges.hpp"

namespace mervik {

namespace {

// The status and headers of `request` on a resource described by `info`, with `headers` first.
HttpRangeDecision decide(const WebRequest& request, HttpHeaders& headers, const HttpResourceInfo& info) {
  // Changes the caller's headers in place, so it has to run before they are moved into the
  // response.
  HttpRangeDecision decision = evaluateRangeRequest(request.method, request.headers, info);
  for (const auto& field : decision.headers) headers.set(field.name, field.value);
  return decision;
}

bool hasBody(int status) { return status == 200 || status == 206; }

}  // namespace

WebResponse mediaNotFound(const HttpHeaders& headers) {
  WebResponse r = WebResponse::text(404, "404 page not found\n");
  for (const auto& field : headers) r.headers.set(field.name, field.value);
  return r;
}

WebResponse rangedBytes(const WebRequest& request, HttpHeaders headers, ByteView content) {
  HttpResourceInfo info;
  info.size = content.size();
  const HttpRangeDecision decision = decide(request, headers, info);
  WebResponse r;
  r.status = decision.status;
  r.headers = std::move(headers);
  if (hasBody(decision.status)) {
    // An offset of 100 and a length of 50 copy bytes 100 to 149.
    r.body.assign(reinterpret_cast<const char*>(content.data()) + decision.offset, decision.length);
  } else {
    // Without media in the body, as with 304 or 416, its type would describe nothing.
    r.headers.remove("Content-Type");
  }
  return r;
}

// Takes over fd: the response body shares ownership of it, and without a body it is closed on
// return. The range is computed from size as given, not measured here.
WebResponse rangedFile(const WebRequest& request, HttpHeaders headers, UniqueFd fd, std::uint64_t size,
                       std::optional<std::chrono::system_clock::time_point> modified) {
  HttpResourceInfo info;
  info.size = size;
  info.lastModified = modified;
  const HttpRangeDecision decision = decide(request, headers, info);
  WebResponse r;
  r.status = decision.status;
  r.headers = std::move(headers);
  if (hasBody(decision.status)) {
    r.file = WebFileBody{std::make_shared<const UniqueFd>(std::move(fd)), decision.offset, decision.length};
  } else {
    r.headers.remove("Content-Type");
  }
  return r;
}

}  // namespace mervik
