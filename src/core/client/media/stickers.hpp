#pragma once
// Sticker images for the page: "/sticker-preview/<id>" serves an uploaded sticker's picture
// from the media cache, fetching it from the file buffer the first time. Stickers are small
// (30 KiB at most) and never expire.

#include <string>

#include "core/client/media/media_cache.hpp"
#include "net/web_listener.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"

namespace mervik {

class FileSession;

// The sticker picture types the page may show: "image/gif", "image/png" or "image/jpeg"
// (sniffed), else "".
std::string stickerImageType(ByteView head);

// The route for sticker `id` through the live file session `files` (already resolved from the
// "session" parameter): only GET, a 24-hex identifier, a picture of at most 30720 bytes.
WebResponse stickerPreview(const WebRequest& request, const std::string& id, const Context& ctx, FileSession& files,
                           MediaCache& cache);

}  // namespace mervik
