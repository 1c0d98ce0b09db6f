/*
 * Answers sticker picture requests from the media cache, with the file session as the source when
 * the cache needs filling. The request is checked first; then cache.load gets both a validity test
 * and a fetch callback. Both rest on the same sniffing function, which also supplies the
 * Content-Type of the answer. A refused request and a failed load end in the same not-found
 * response.
 */
#include "core/client/media/stickers.hpp"

#include "core/client/files/file_session.hpp"
#include "core/client/media/linked_media.hpp"
#include "core/client/media/media_response.hpp"

namespace mervik {

namespace {

HttpHeaders stickerHeaders() { return {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}; }

}  // namespace

// Narrows what linkedMediaType finds to three types; any other result becomes "", which the
// callers below read as not a sticker.
std::string stickerImageType(ByteView head) {
  std::string type = linkedMediaType("image", head);
  return type == "image/gif" || type == "image/png" || type == "image/jpeg" ? type : "";
}

WebResponse stickerPreview(const WebRequest& request, const std::string& id, const Context& ctx, FileSession& files,
                           MediaCache& cache) {
  if (request.method != "GET" || !isAttachmentId(id)) return mediaNotFound(stickerHeaders());
  FileQuery query;
  // Only these two parameters go on to the file request, and an absent one is left out.
  for (const char* name : {"room", "message"}) {
    if (auto value = request.queryValue(name)) query.emplace_back(name, std::string(*value));
  }
  const auto valid = [](ByteView bytes) { return !stickerImageType(bytes).empty(); };
  const Context fetchCtx = ctx.withTimeout(kLinkedMediaFetchLimit);
  auto fetch = [&]() -> Result<MediaFetchResult> {
    Bytes body;
    auto response = files.requestWithin(fetchCtx, "GET", "stickers/" + id, query, [&body](ByteView chunk) -> Result<void> {
      // Tested before the append, so body stays within the limit: with 30000 bytes held, a chunk
      // of 1000 would pass 30720 and ends the transfer.
      if (body.size() + chunk.size() > kStickerImageMaxBytes) return fail(errFileGone);
      body.insert(body.end(), chunk.begin(), chunk.end());
      return {};
    });
    if (!response) return fail(response.error());
    if (stickerImageType(body).empty()) return fail(errFileGone);
    return MediaFetchResult{std::move(body), true};
  };
  // The directory is part of the key, so the same id under another file directory gets its own
  // entry.
  auto bytes = cache.load(fetchCtx, mediaKey({kStickerImageKeyPart, files.directory().string(), id}),
                          kStickerImageMaxBytes, std::nullopt, valid, fetch);
  if (!bytes) return mediaNotFound(stickerHeaders());
  HttpHeaders headers = stickerHeaders();
  headers.set("Content-Type", stickerImageType(*bytes));
  WebResponse r;
  r.headers = std::move(headers);
  r.body.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return r;
}

}  // namespace mervik
