/*
 * Turns a linked file into a relay path and serves such paths. A request passes the file key,
 * path, method and link checks in that order before the fetcher is called, and each failed check
 * has its own status. The fetch result is then mapped to an HTTP answer, with the body and two
 * upstream headers passed on.
 */
#include "devserver/files/media_relay.hpp"

#include "util/base64.hpp"
#include "util/log.hpp"

namespace mervik::devserver {

namespace {

WebResponse refusal(int status, std::string_view text) { return WebResponse::text(status, std::string(text) + "\n"); }

}  // namespace

std::string mediaRelayAddress(std::string_view origin, std::string_view kind, std::string_view link) {
  return std::string(origin) + std::string(kMediaRelayPrefix) + std::string(kind) + "/" +
         base64Encode(asBytes(link), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

// The encoded length is checked before decoding: for 12000 bytes, 12002 / 3 * 4 in integer
// arithmetic allows 16000 characters.
std::optional<std::string> relayedLink(std::string_view encoded) {
  // Base64 makes four characters of three bytes.
  if (encoded.empty() || encoded.size() > (kMaxRelayedLink + 2) / 3 * 4) return std::nullopt;
  auto decoded = base64Decode(encoded, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  if (!decoded || decoded->size() > kMaxRelayedLink) return std::nullopt;
  std::string link(decoded->begin(), decoded->end());
  if (!webLink(link)) return std::nullopt;
  return link;
}

MediaRelay::MediaRelay(ChatService& chat, LoopbackFetcher& fetcher) : chat_(chat), fetcher_(fetcher) {}

WebResponse MediaRelay::handle(const WebRequest& request) {
  if (!chat_.fileCaller(request.header("X-Mervik-Transfer"))) {
    return refusal(401, "the file key is missing or no longer valid");
  }
  // Relies on the path beginning with the prefix; substr throws if the path is shorter.
  const std::string_view rest = std::string_view(request.path).substr(kMediaRelayPrefix.size());
  const auto slash = rest.find('/');
  const std::string_view kind = rest.substr(0, slash);
  if (slash == std::string_view::npos || (kind != "preview" && kind != "sticker")) return refusal(404, "not found");
  if (request.method != "GET") return refusal(405, "method not allowed");
  auto link = relayedLink(rest.substr(slash + 1));
  if (!link) return refusal(400, "the relay path must be an http(s) link in unpadded URL-safe Base64");
  // Checked ahead of the fetch to answer 403; the fetcher's own refusal would come out as the 502
  // below.
  if (!loopbackLink(*link)) return refusal(403, "this devserver relays only loopback addresses");

  // Refuse rather than Wait, so a request does not hold its worker while other fetches occupy the
  // slots.
  auto fetched = fetcher_.get(*link, kMaxRelayedBytes, kRelayTimeLimit, "image/*", LoopbackFetcher::WhenBusy::Refuse);
  if (!fetched) {
    if (fetched.error().is(errFetchTooLarge)) return refusal(413, "the linked file is too large to relay");
    if (fetched.error().is(errFetchBusy)) {
      WebResponse busy = refusal(503, "the relay is busy, try again");
      busy.headers.set("Retry-After", "1");
      return busy;
    }
    logf("devserver: relaying %s failed: %s", link->c_str(), fetched.error().text().c_str());
    return refusal(502, "the linked file could not be fetched");
  }
  // Redirects are not followed, so an upstream 302 ends here as a 502, as does a 404.
  if (fetched->status != 200) {
    return refusal(502, "the linked file answered HTTP " + std::to_string(fetched->status));
  }
  WebResponse r;
  r.headers.set("Content-Type", fetched->contentType.empty() ? "application/octet-stream" : fetched->contentType);
  if (!fetched->cacheControl.empty()) r.headers.set("Cache-Control", fetched->cacheControl);
  // The type is the upstream's own claim or the generic fallback; this header tells browsers not
  // to guess another from the bytes.
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body = std::move(fetched->body);
  return r;
}

}  // namespace mervik::devserver
