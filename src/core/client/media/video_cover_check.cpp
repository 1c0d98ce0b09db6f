#include "core/client/media/video_cover_check.hpp"

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <csetjmp>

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

}  // namespace mervik
