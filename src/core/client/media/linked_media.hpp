#pragma once
// Linked media: the pictures that messages link to, shown in the page through the local route
// "/media-preview/image". The client never contacts the host a link names: it asks the user's
// own server to relay the picture (through the file buffer's "media/" paths), or, for the
// outside sticker catalogue, the service's web site. Whatever comes back is typed by sniffing
// its first bytes, never by what the remote side declares, and kept in the media cache.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/media/fetch_limiter.hpp"
#include "core/client/media/media_cache.hpp"
#include "net/http_client.hpp"
#include "net/http_headers.hpp"
#include "net/web_listener.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

class FileSession;

// "Медиафайл недоступен для кеширования": no relay could give a usable picture.
extern const Error errMediaUnavailable;

inline constexpr std::size_t kLinkedMediaURLMaxLength = 12000;
// Limits of one linked picture's fetch, of a catalogue request, and of the catalogue client.
inline constexpr std::chrono::seconds kLinkedMediaFetchLimit{30};
inline constexpr std::chrono::seconds kCatalogRequestLimit{12};
inline constexpr std::chrono::seconds kCatalogClientLimit{25};

// True when `link` may be fetched through a relay: an absolute http(s) URL with a host, no user
// information, at most 12000 characters, and the scheme's default port only.
bool validLinkedMediaURL(std::string_view link);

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

// Collects a relay answer's body: at most kLinkedMediaMaxBytes, and its first bytes must be a
// picture of `kind` as soon as there are enough of them to tell.
class MediaBodyCollector {
 public:
  explicit MediaBodyCollector(std::string kind) : kind_(std::move(kind)) {}
  HttpBodySink sink();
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

// Where linked pictures may come from.
struct LinkedMediaSources {
  std::shared_ptr<FileSession> files;  // the live file session, or null
  std::string publicSite;              // the service's public site address
  std::string website;                 // the platform's web site address ("" when none)
  std::string catalogHost;             // the outside sticker catalogue's host ("" when none)
  FetchLimiter* limiter = nullptr;     // null: relayFetchLimiter()
  HttpClient* catalog = nullptr;       // null: catalogueHttpClient()
};

// The process's client for the catalogue relay: redirects not followed, 25 s per request.
HttpClient& catalogueHttpClient();

// Fetches `link` through the file session's relay (the picture's own host is never contacted).
[[nodiscard]] Result<MediaFetchResult> fetchLinkedMedia(const Context& ctx, FileSession& files, std::string_view link,
                                                        std::string_view kind, std::string_view publicSite);

// Fetches `link` through the catalogue relay or the user's server, holding a limiter slot.
[[nodiscard]] Result<MediaFetchResult> fetchMediaPreview(const Context& ctx, std::string_view link,
                                                         std::string_view kind, const LinkedMediaSources& sources);

// The route "/media-preview/<kind>": `session` must be `liveSession`; the picture comes from the
// media cache or fetchMediaPreview. Refusals are 404 "404 page not found".
WebResponse linkedMediaPreview(const WebRequest& request, std::string_view kind, const Context& ctx, MediaCache& cache,
                               const std::string& liveSession, const LinkedMediaSources& sources);

}  // namespace mervik
