#include <png.h>

#include <csetjmp>
#include <cstring>

#include "core/attachment/detail/image_decoders.hpp"

namespace mervik::detail {
namespace {

struct MemorySource {
  ByteView bytes;
  std::size_t pos = 0;
};

void readBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->pos < length) png_error(png, "unexpected end of file");
  std::memcpy(out, source->bytes.data() + source->pos, length);
  source->pos += length;
}

[[noreturn]] void onError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void onWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// Kept apart from pngDecodes so that the frame holding setjmp has only trivial locals: libpng
// leaves it by longjmp on any error. `row` is sized here and lives in the caller.
bool decodeAll(png_structp png, png_infop info, MemorySource& source, std::uint32_t maxSide, Bytes& row) {
  if (setjmp(png_jmpbuf(png))) return false;
  // A bad CRC on an ancillary chunk is only a warning by default; a complete file has none.
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  // libpng reads "benign" errors as warnings, among them a wrong zlib checksum after the last
  // row (pixels that decoded to something else than what was written) and extra image data.
  png_set_benign_errors(png, 0);
  png_set_user_limits(png, maxSide, maxSide);
  png_set_read_fn(png, &source, readBytes);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width == 0 || height == 0 || width > maxSide || height > maxSide) return false;
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row.resize(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row.data(), nullptr);
  }
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

bool pngDecodes(ByteView bytes, std::uint32_t maxSide) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  MemorySource source{bytes};
  Bytes row;
  const bool ok = decodeAll(png, info, source, maxSide, row);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

}  // namespace mervik::detail
