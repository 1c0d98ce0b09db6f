#pragma once
// The cached attachment route: "/attachment-preview/<id>" streams the plain local copy of a
// picture, sound or video to the web view, with byte ranges so that players can seek. Only
// copies that sniff as media are served; encrypted copies never leave the cache here.

#include <string>

#include "net/web_listener.hpp"

namespace mervik {

class FileSession;

// GET of the plain copy of `id` in `files` (already resolved from the "session" parameter),
// streamed from the open file; 404 "404 page not found" for anything else.
WebResponse serveCachedAttachment(const WebRequest& request, const std::string& id, FileSession& files);

}  // namespace mervik
