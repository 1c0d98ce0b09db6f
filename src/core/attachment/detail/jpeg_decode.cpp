#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <csetjmp>

#include "core/attachment/detail/image_decoders.hpp"

namespace mervik::detail {
namespace {

struct StrictErrors {
  jpeg_error_mgr base;  // first, so that the library's pointer to it is a pointer to this
  std::jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<StrictErrors*>(cinfo->err)->jump, 1);
}

// Level -1 is a warning: libjpeg says "premature end of data" or "corrupt data" and goes on
// with made-up pixels. Levels 0 and up are trace messages.
void onMessage(j_common_ptr cinfo, int level) {
  if (level < 0) onError(cinfo);
}

// Kept apart from jpegDecodes so that the frame holding setjmp has only trivial locals; the
// scanline buffer comes from libjpeg's own pool.
bool decodeAll(jpeg_decompress_struct& cinfo, StrictErrors& errors, ByteView bytes, std::uint32_t maxSide) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > maxSide ||
      cinfo.image_height > maxSide) {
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

bool jpegDecodes(ByteView bytes, std::uint32_t maxSide) {
  jpeg_decompress_struct cinfo{};
  StrictErrors errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = onError;
  errors.base.emit_message = onMessage;
  jpeg_create_decompress(&cinfo);
  const bool ok = decodeAll(cinfo, errors, bytes, maxSide);
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

}  // namespace mervik::detail
