#include "core/client/media/video_cover.hpp"

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <csetjmp>

#include "core/client/files/file_session.hpp"
#include "core/client/media/media_response.hpp"
#include "util/media_type.hpp"

namespace mervik {

const Error errBadVideoCover("Некорректное превью видео");

namespace {

struct StrictErrors {
  jpeg_error_mgr base;  // first, so that the library's pointer to it is a pointer to this
  std::jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<StrictErrors*>(cinfo->err)->jump, 1); }

// Level -1 is a warning (premature end, corrupt data): libjpeg would go on with invented pixels.
void onMessage(j_common_ptr cinfo, int level) {
  if (level < 0) onError(cinfo);
}

// Apart from validVideoCover so that the frame holding setjmp has only trivial locals.
bool decodeCover(jpeg_decompress_struct& cinfo, StrictErrors& errors, ByteView bytes) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
  const std::uint64_t width = cinfo.image_width;
  const std::uint64_t height = cinfo.image_height;
  if (width < 1 || height < 1 || width > kVideoCoverMaxSide || height > kVideoCoverMaxSide ||
      width * height > kVideoCoverMaxArea) {
    return false;
  }
  if (!jpeg_start_decompress(&cinfo)) return false;
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components), 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    if (jpeg_read_scanlines(&cinfo, row, 1) != 1) return false;
  }
  return jpeg_finish_decompress(&cinfo) == TRUE;
}

HttpHeaders coverHeaders() { return {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}; }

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
  while (got < sizeof head) {
    auto n = (*opened)->read(std::span<std::uint8_t>(head + got, sizeof head - got));
    if (!n) return false;
    if (*n == 0) break;
    got += *n;
  }
  return attachmentMediaType(ByteView(head, got)) == "video/mp4";
}

}  // namespace

bool validVideoCover(ByteView bytes) {
  if (bytes.size() < 3 || bytes.size() > kVideoCoverMaxBytes || bytes[0] != 0xFF || bytes[1] != 0xD8) return false;
  jpeg_decompress_struct cinfo{};
  StrictErrors errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = onError;
  errors.base.emit_message = onMessage;
  jpeg_create_decompress(&cinfo);
  const bool ok = decodeCover(cinfo, errors, bytes);
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

WebResponse serveVideoCover(const WebRequest& request, const std::string& id, FileSession& files, MediaCache& cache) {
  const bool post = request.method == "POST";
  if (!post && request.method != "GET" && request.method != "HEAD") return mediaNotFound(coverHeaders());
  if (post && request.header("X-Mervik-Mobile") != "1") return mediaNotFound(coverHeaders());
  if (!isAttachmentId(id) || !hasPlainVideo(files, id)) return mediaNotFound(coverHeaders());
  const std::string key = mediaKey({kVideoCoverKeyPart, files.directory().string(), id});

  if (post) {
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
