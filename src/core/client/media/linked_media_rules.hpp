#pragma once
// The rules linked pictures pass, apart from any network: which links may be fetched, how a
// relay's answer is typed and bounded, whether it may be kept, and the relay addresses a link
// maps to. Everything here reads bytes or text from outside and nothing else.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/media/media_cache.hpp"
#include "net/http_headers.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

// "Медиафайл недоступен для кеширования": no relay could give a usable picture.
extern const Error errMediaUnavailable;

inline constexpr std::size_t kLinkedMediaURLMaxLength = 12000;

// True when `link` may be fetched through a relay: an absolute http(s) URL with a host, no user
// information, at most 12000 characters, and the scheme's default port only.
bool validLinkedMediaURL(std::string_view link);
// The same for a link into the service's own relay ("<publicSite>/ws/files/media/sticker/…" or
// ".../preview/…"), which is also valid on the site's own port: the link never leaves the file
// buffer, and a site served on another port (a local service) would otherwise show no preview.
bool validLinkedMediaURL(std::string_view link, std::string_view publicSite);

// The picture type of content starting with `head` for `kind` (only "image" has any): "image/bmp",
// "image/gif", "image/png", "image/jpeg", "image/webp", "image/x-icon", "image/avif" or
// "image/svg+xml"; "" for anything else and for empty content.
std::string linkedMediaType(std::string_view kind, ByteView head);

// False when the answer's Cache-Control forbids keeping it: "no-store", "no-cache" or a zero
// "max-age" in any of its fields.
bool mediaResponseCacheable(const HttpHeaders& headers);

// The web site address that relays catalogue link `link`, or nullopt when it is not one: an
// https link on `catalogHost` without user information, escapes or query, whose path is
// "/thumbs/<name>.webp" or "/files/<name>.apng" for a valid catalogue file name. `website` must
// be an https address, or http to a loopback address, with a host and no user information.
std::optional<std::string> catalogStickerRelay(std::string_view link, std::string_view website,
                                               std::string_view catalogHost);

// The file buffer path ("media/sticker/<base64>" or "media/preview/<base64>") that relays
// `link`: a link already into the public site's relay keeps its own path, any other link is
// wrapped as a sticker relay of its URL-safe Base64. errMediaUnavailable when what remains is
// not such a path.
[[nodiscard]] Result<std::string> mediaRelayPath(std::string_view link, std::string_view publicSite);

// Receives one piece of a body; an error ends the transfer.
using MediaBodySink = std::function<Result<void>(ByteView chunk)>;

// Collects a relay answer's body: at most kLinkedMediaMaxBytes, and its first bytes must be a
// picture of `kind` as soon as there are enough of them to tell.
class MediaBodyCollector {
 public:
  explicit MediaBodyCollector(std::string kind) : kind_(std::move(kind)) {}
  MediaBodySink sink();
  Bytes take() { return std::move(bytes_); }

 private:
  std::string kind_;
  Bytes bytes_;
};

// The usable result of a relay answer: status 200, a declared length within the limit, a body
// within the limit that starts as a picture of `kind`; cacheable unless Cache-Control says no.
// errMediaUnavailable otherwise.
[[nodiscard]] Result<MediaFetchResult> readMediaResponse(std::string_view kind, int status, const HttpHeaders& headers,
                                                         Bytes body);

}  // namespace mervik
