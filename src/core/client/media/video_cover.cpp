/*
 * Stores and serves the still picture of a video attachment. Each request passes the method, id
 * and video checks before the cache is touched. A POST body is then decoded in full and stored,
 * while GET and HEAD read the entry back under the same key. Refusals share one not-found answer,
 * except a body that is no valid cover, which gets a 400.
 */
#include "core/client/media/video_cover.hpp"

#include "core/client/files/file_session.hpp"
#include "core/client/media/media_response.hpp"
#include "util/media_type.hpp"

namespace mervik {

namespace {

HttpHeaders coverHeaders() { return {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}; }

// The headers are set one by one because the text response may already carry its own, which a
// plain assignment would drop.
WebResponse badCover() {
  WebResponse r = WebResponse::text(400, errBadVideoCover.text());
  for (const auto& field : coverHeaders()) r.headers.set(field.name, field.value);
  return r;
}

// True when the plain copy of `id` is there and is an MP4 video.
bool hasPlainVideo(FileSession& files, const std::string& id) {
  auto opened = files.cache().open(id);
  if (!opened || !*opened) return false;
  std::uint8_t head[kMediaSniffLength];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the head is full or a read
  // of 0 marks the end; a shorter file is judged by what it has.
  while (got < sizeof head) {
    auto n = (*opened)->read(std::span<std::uint8_t>(head + got, sizeof head - got));
    if (!n) return false;
    if (*n == 0) break;
    got += *n;
  }
  return attachmentMediaType(ByteView(head, got)) == "video/mp4";
}

}  // namespace

WebResponse serveVideoCover(const WebRequest& request, const std::string& id, FileSession& files, MediaCache& cache) {
  const bool post = request.method == "POST";
  if (!post && request.method != "GET" && request.method != "HEAD") return mediaNotFound(coverHeaders());
  if (post && request.header("X-Mervik-Mobile") != "1") return mediaNotFound(coverHeaders());
  if (!isAttachmentId(id) || !hasPlainVideo(files, id)) return mediaNotFound(coverHeaders());
  const std::string key = mediaKey({kVideoCoverKeyPart, files.directory().string(), id});

  if (post) {
    // Taken before the check: a clear that happens during the decoding is noticed only if the
    // generation noted is the older one.
    const std::uint64_t noted = cache.generation();
    const ByteView body(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size());
    if (!validVideoCover(body)) return badCover();
    // A cache cleared while the cover was checked stays cleared; the page still gets its 204.
    if (auto stored = cache.storeUnlessCleared(key, body, noted); !stored) {
      return mediaNotFound(coverHeaders());
    }
    WebResponse r;
    r.status = 204;
    r.headers = coverHeaders();
    return r;
  }
  auto cover = cache.read(key, kVideoCoverMaxBytes, kVideoCoverMaxAge);
  if (!cover) return mediaNotFound(coverHeaders());
  WebResponse r;
  r.headers = coverHeaders();
  r.headers.set("Content-Type", "image/jpeg");
  r.body.assign(reinterpret_cast<const char*>(cover->data()), cover->size());
  return r;
}

}  // namespace mervik
