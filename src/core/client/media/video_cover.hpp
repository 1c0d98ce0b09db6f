#pragma once
// Video covers: the still picture the page shows for a video attachment before it plays. The
// page makes it from a loaded frame and posts it once; later it is served from the media cache
// under "/attachment-preview/<id>?cover=1". Posted bytes come from the page, so they are
// decoded completely before they are kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/client/media/media_cache.hpp"
#include "core/client/media/video_cover_check.hpp"
#include "net/web_listener.hpp"
#include "util/bytes.hpp"

namespace mervik {

class FileSession;

// The cover route for attachment `id` of `files` (already resolved from the "session"
// parameter): POST (with "X-Mervik-Mobile: 1") stores a valid cover, answering 204 or 400;
// GET and HEAD serve the stored one. 404 unless the plain copy exists and is an MP4 video.
WebResponse serveVideoCover(const WebRequest& request, const std::string& id, FileSession& files, MediaCache& cache);

}  // namespace mervik
