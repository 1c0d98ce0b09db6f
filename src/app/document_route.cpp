/*
 * Turns one local POST into a document send on the core client. The declared size is parsed from
 * the query, the body is handed over through a pull reader, and the client's result becomes either
 * a JSON identifier or a 400 with its error text.
 */
#include "app/document_route.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/client/client.hpp"
#include "util/json.hpp"

namespace mervik {

const char* const kDocumentSizeError = "Некорректный размер вложения";

namespace {

// An absent parameter and an empty one look the same to the caller; both give an empty string.
std::string param(const WebRequest& request, std::string_view name) {
  return std::string(request.queryValue(name).value_or(""));
}

WebResponse badRequest(const std::string& text) { return WebResponse::text(400, text); }

}  // namespace

WebResponse serveDocumentUpload(Client& client, const WebRequest& request) {
  if (request.method != "POST" || request.header("X-Mervik-Mobile") != "1") {
    return WebResponse::text(404, "404 page not found\n");
  }
  const std::string sizeText = param(request, "size");
  std::int64_t size = 0;
  const char* end = sizeText.data() + sizeText.size();
  const auto parsed = std::from_chars(sizeText.data(), end, size);
  // The whole text must be consumed: `12x` stops at the `x`, before end, and is refused.
  if (sizeText.empty() || parsed.ec != std::errc() || parsed.ptr != end) return badRequest(kDocumentSizeError);

  // The body is read through the limit: a longer one shows up as a size that does not match.
  const std::string_view body = std::string_view(request.body).substr(0, kDocumentRouteBodyLimit);
  std::size_t offset = 0;
  // Each call continues where the last one stopped and returns 0 once the body is used up. It
  // borrows locals of this function, so it must not be called after the return.
  auto reader = [&body, &offset](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    const std::size_t n = std::min(buffer.size(), body.size() - offset);
    std::memcpy(buffer.data(), body.data() + offset, n);
    offset += n;
    return n;
  };
  auto sent = client.SendTaggedDocument(param(request, "session"), param(request, "room"), param(request, "name"), size,
                                        reader, param(request, "clientTag"), param(request, "replyTo"));
  if (!sent) return badRequest(sent.error().text());
  return WebResponse::text(200, serializeJson(boost::json::value(*sent)), "application/json");
}

}  // namespace mervik
