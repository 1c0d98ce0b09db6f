/*
 * Serves linked pictures to the page: linkedMediaPreview checks the request, then asks the cache
 * for the bytes, giving it fetchMediaPreview as the loader. That function takes a limiter slot and
 * sends the request either to the catalogue relay on the web site or, through fetchLinkedMedia, to
 * the user's server. The bytes are sniffed before they are served, and failures on the way become
 * the same 404.
 */
#include "core/client/media/linked_media.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/client/files/file_session.hpp"
#include "core/client/media/media_response.hpp"

namespace mervik {

namespace urls = boost::urls;

HttpClient& catalogueHttpClient() {
  static HttpClient client([] {
    HttpClientOptions options;
    options.followRedirects = false;
    options.timeLimit = kCatalogClientLimit;
    return options;
  }());
  return client;
}

Result<MediaFetchResult> fetchLinkedMedia(const Context& ctx, FileSession& files, std::string_view link,
                                          std::string_view kind, std::string_view publicSite) {
  if (kind != "image") return fail(errMediaUnavailable);
  auto path = mediaRelayPath(link, publicSite);
  if (!path) return fail(path.error());
  // The sink points back to this collector, so it must stay in place until the request has ended.
  MediaBodyCollector body{std::string(kind)};
  auto response = files.requestWithin(ctx, "GET", *path, {}, body.sink());
  if (!response) return fail(errMediaUnavailable);
  return readMediaResponse(kind, response->status, response->headers, body.take());
}

Result<MediaFetchResult> fetchMediaPreview(const Context& ctx, std::string_view link, std::string_view kind,
                                           const LinkedMediaSources& sources) {
  FetchLimiter& limiter = sources.limiter ? *sources.limiter : relayFetchLimiter();
  // The slot is held until this function returns, so it covers the whole transfer and not just the
  // start of the request.
  auto slot = limiter.acquire(ctx);
  if (!slot) return fail(slot.error());

  if (kind == "image") {
    // A link that maps to the catalogue is settled here: if that request fails, the user's server
    // is not tried.
    if (auto relay = catalogStickerRelay(link, sources.website, sources.catalogHost)) {
      HttpClient& client = sources.catalog ? *sources.catalog : catalogueHttpClient();
      MediaBodyCollector body{std::string(kind)};
      HttpRequest request;
      request.url = std::move(*relay);
      request.headers.add("Accept", std::string(kind) + "/*");
      request.timeLimit = kCatalogRequestLimit;
      request.followRedirects = false;
      request.bodySink = body.sink();
      auto response = client.send(ctx, std::move(request));
      if (!response) return fail(errMediaUnavailable);
      return readMediaResponse(kind, response->status, response->headers, body.take());
    }
  }
  if (!sources.files || kind != "image") return fail(errMediaUnavailable);
  return fetchLinkedMedia(ctx, *sources.files, link, kind, sources.publicSite);
}

WebResponse linkedMediaPreview(const WebRequest& request, std::string_view kind, const Context& ctx, MediaCache& cache,
                               const std::string& liveSession, const LinkedMediaSources& sources) {
  HttpHeaders headers{{"Cache-Control", "no-store"}};
  if ((request.method != "GET" && request.method != "HEAD") || kind != "image") return mediaNotFound(headers);
  const auto session = request.queryValue("session");
  if (!session || session->empty() || *session != liveSession) return mediaNotFound(headers);
  const auto given = request.queryValue("url");
  if (!given || !validLinkedMediaURL(*given, sources.publicSite)) return mediaNotFound(headers);
  auto parsed = urls::parse_uri(*given);
  if (!parsed) return mediaNotFound(headers);
  // Fragments are not sent to servers, so dropping them lets links that differ only there share
  // one cache entry.
  urls::url withoutFragment(*parsed);
  withoutFragment.remove_fragment();
  const std::string link(withoutFragment.buffer());
  const std::string kindText(kind);

  // One deadline covers the cache load, the wait for a limiter slot and the request itself.
  const Context fetchCtx = ctx.withTimeout(kLinkedMediaFetchLimit);
  const auto valid = [&kindText](ByteView bytes) { return !linkedMediaType(kindText, bytes).empty(); };
  auto bytes = cache.load(fetchCtx, mediaKey({kLinkedMediaKeyPart, kindText, link}), kLinkedMediaMaxBytes,
                          kLinkedMediaMaxAge, valid, [&] { return fetchMediaPreview(fetchCtx, link, kindText, sources); });
  if (!bytes) return mediaNotFound(headers);
  const std::string type = linkedMediaType(kindText, *bytes);
  if (type.empty()) return mediaNotFound(headers);
  headers.set("Content-Type", type);
  headers.set("X-Content-Type-Options", "nosniff");
  // An SVG can carry scripts; this policy keeps it from running them or loading anything if it is
  // opened as a document.
  headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
  if (type == "image/svg+xml") headers.set("Content-Disposition", "attachment");
  return rangedBytes(request, std::move(headers), *bytes);
}

}  // namespace mervik
