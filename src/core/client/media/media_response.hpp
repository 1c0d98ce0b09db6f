#pragma once
// The answers the local media routes share: the one refusal the page ever sees, and media
// bodies (from memory or from an open file) served with byte ranges and conditional requests,
// so the web view can seek in audio and video.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/http_headers.hpp"
#include "net/web_listener.hpp"
#include "util/bytes.hpp"
#include "util/unique_fd.hpp"

namespace mervik {

// 404 "404 page not found", with `headers` added; no reason ever leaks into it.
WebResponse mediaNotFound(const HttpHeaders& headers = {});

// `content` as the answer to `request` (GET or HEAD): 200 with all of it, 206 with the asked
// range, 304/412 for conditional requests, 416 for an unsatisfiable range. `headers` go on
// every answer.
WebResponse rangedBytes(const WebRequest& request, HttpHeaders headers, ByteView content);

// The same for `size` bytes of the open file `fd`, modified at `modified`; the body is streamed
// from the file by the listener.
WebResponse rangedFile(const WebRequest& request, HttpHeaders headers, UniqueFd fd, std::uint64_t size,
                       std::optional<std::chrono::system_clock::time_point> modified);

}  // namespace mervik
