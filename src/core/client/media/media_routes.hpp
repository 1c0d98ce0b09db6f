#pragma once
// The local media routes the page loads pictures, sounds and videos from (the shell hands every
// request that is not an embedded asset to the Client): cached attachments and their video
// covers, sticker images and linked images. Each route checks that its "session" parameter
// belongs to the signed-in account of this window before it touches any file.

#include <functional>
#include <memory>
#include <string>

#include "core/client/media/linked_media.hpp"
#include "core/client/media/media_cache.hpp"
#include "net/web_listener.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

class FileSession;

using FileSessionLookup = std::function<Result<std::shared_ptr<FileSession>>(const std::string& session)>;

// What the routes need from the Client, gathered per request.
struct MediaRouteEnv {
  Context ctx = Context::background();  // the client's; fetches also end with it
  MediaCache* cache = nullptr;
  std::string liveSession;         // the identifier of the most recent connection
  FileSessionLookup readableFiles;  // the live or offline-history session a token may read
  FileSessionLookup liveFiles;      // the live connection's file session only
  LinkedMediaSources sources;       // without `files`: filled from liveFiles
};

// Answers one local request; everything that is no route, or refused, is 404
// "404 page not found" (the cover POST's 400 aside).
WebResponse serveMediaRoute(const WebRequest& request, MediaRouteEnv env);

}  // namespace mervik
