#pragma once
// The request layer of the website's desktop API: one JSON request to "/api/desktop/<endpoint>"
// on the shared HTTP client of this package, with the answer's status mapped to the message the
// user sees. Stateless and thread-safe.

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/account/service.hpp"
#include "net/http_headers.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace mervik::website {

// Most bytes of a successful answer that are decoded (more make the answer invalid).
inline constexpr std::size_t kAnswerLimit = 16384;
// The same for "sessions", whose list can be long.
inline constexpr std::size_t kSessionsAnswerLimit = 4194304;
// Most bytes of a failed e-mail sign-in answer read for its error code.
inline constexpr std::size_t kEmailErrorLimit = 4096;

enum class Answer {
  None,      // only the status matters; the body is not read
  Expected,  // a JSON object is decoded from a successful answer
};

// Sends one request: POST with `body` as JSON (with "Content-Type" and "Origin"), GET without;
// always "X-Mervik-Device"; "Authorization: Bearer" when `token` is not empty. Redirects are
// answers, not followed. Returns the decoded answer object (empty for Answer::None or a JSON
// null), or: errWebsiteUnreachable on any transport failure, time-out or end of ctx, the mapped
// error of any status but 200, the invalid-answer error when the answer cannot be decoded.
[[nodiscard]] Result<boost::json::object> request(const Context& ctx, const Service& service,
                                                  std::string_view endpoint, std::string_view token,
                                                  std::optional<boost::json::object> body, Answer answer,
                                                  const WebsiteOptions& options = {});

// The message of a failed e-mail sign-in: the "error" code of the answer's JSON (from at most
// kEmailErrorLimit bytes of `body`; an unreadable body counts as no code), else the status.
Error emailLoginError(int status, const HttpHeaders& headers, std::string_view body);

// The wait the website asks for: the "Retry-After" header as whole seconds when that is 2 or
// more, otherwise 1 (also when it is missing or not a number).
std::int64_t retryAfterSeconds(const HttpHeaders& headers);

}  // namespace mervik::website
