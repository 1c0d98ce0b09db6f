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
#include "core/client/media/linked_media_rules.hpp"
#include "core/client/media/media_cache.hpp"
#include "net/http_client.hpp"
#include "net/web_listener.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

class FileSession;

// Limits of one linked picture's fetch, of a catalogue request, and of the catalogue client.
inline constexpr std::chrono::seconds kLinkedMediaFetchLimit{30};
inline constexpr std::chrono::seconds kCatalogRequestLimit{12};
inline constexpr std::chrono::seconds kCatalogClientLimit{25};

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
