/*
 * Routes local media requests by path prefix to the linked picture, sticker, attachment or video
 * cover handler. Client::ServeHTTP gathers the cache, session lookups and site addresses into a
 * MediaRouteEnv for each request, and serveMediaRoute resolves the session through them before
 * passing the request on.
 */
#include "core/client/media/media_routes.hpp"

#include "core/client/client.hpp"
#include "core/client/files/file_session.hpp"
#include "core/client/media/attachment_preview.hpp"
#include "core/client/media/media_response.hpp"
#include "core/client/media/stickers.hpp"
#include "core/client/media/video_cover.hpp"

namespace mervik {

namespace {

constexpr std::string_view kMediaPreview = "/media-preview/";
constexpr std::string_view kStickerPreview = "/sticker-preview/";
constexpr std::string_view kAttachmentPreview = "/attachment-preview/";

// A missing parameter becomes an empty token, which goes through the lookups like any other.
std::string sessionOf(const WebRequest& request) { return std::string(request.queryValue("session").value_or("")); }

}  // namespace

WebResponse serveMediaRoute(const WebRequest& request, MediaRouteEnv env) {
  const std::string_view path = request.path;
  if (!env.cache) return mediaNotFound();
  if (path.starts_with(kMediaPreview)) {
    const std::string session = sessionOf(request);
    // A failed lookup does not refuse the request here; the handler then runs with sources.files
    // left as it was.
    if (auto files = env.liveFiles(session)) env.sources.files = *files;
    return linkedMediaPreview(request, path.substr(kMediaPreview.size()), env.ctx, *env.cache, env.liveSession,
                              env.sources);
  }
  if (path.starts_with(kStickerPreview)) {
    // Unlike linked pictures, stickers need a live connection's file session, so a failed lookup
    // ends in 404.
    auto files = env.liveFiles(sessionOf(request));
    if (!files) return mediaNotFound({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    return stickerPreview(request, std::string(path.substr(kStickerPreview.size())), env.ctx, **files, *env.cache);
  }
  if (path.starts_with(kAttachmentPreview)) {
    const std::string id(path.substr(kAttachmentPreview.size()));
    const bool cover = request.queryValue("cover") == "1";
    // Uses the wider lookup, so attachments and covers can also be read from offline history.
    auto files = env.readableFiles(sessionOf(request));
    if (!files) {
      if (cover) return mediaNotFound({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
      return mediaNotFound();
    }
    if (cover) return serveVideoCover(request, id, **files, *env.cache);
    return serveCachedAttachment(request, id, **files);
  }
  return mediaNotFound();
}

WebResponse Client::ServeHTTP(const WebRequest& request) {
  MediaRouteEnv env;
  env.ctx = ctx_;
  env.cache = &mediaCache_;
  {
    // Held just to copy session_; it must be released before routing, since readableFiles takes
    // mu_ again.
    std::lock_guard lock(mu_);
    env.liveSession = session_;
  }
  // Locks for the lookup alone, so mu_ is not held while the file is served.
  env.readableFiles = [this](const std::string& token) {
    std::lock_guard lock(mu_);
    return readableFilesLocked(token);
  };
  env.liveFiles = [this](const std::string& session) { return fileConnection(session); };
  env.sources.catalogHost = settings_.stickerCatalogHost;
  if (platform_.Website) {
    if (auto site = platform_.Website()) env.sources.website = site->Origin;
  }
  // Without a configured public address the website's origin serves for both; if that is unknown
  // too, it stays empty.
  env.sources.publicSite = settings_.publicSiteAddress.empty() ? env.sources.website : settings_.publicSiteAddress;
  return serveMediaRoute(request, std::move(env));
}

}  // namespace mervik
