/*
 * Renders a QrCode as an 8-bit greyscale PNG in memory. libpng pushes its output through
 * appendToBytes() into a Bytes buffer, while renderQrPng() feeds it one pixel row at a time.
 * libpng reports errors by jumping back to the setjmp() point, where the writer is freed and a
 * failure is returned.
 */
#include <csetjmp>

#include <png.h>

#include "devserver/site/qr_code.hpp"

namespace mervik::devserver {

namespace {
void appendToBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Must be passed even though it does nothing: given a null flush function, libpng falls back to
// one that treats the io pointer as a FILE.
void noFlush(png_structp) {}
}  // namespace

Result<Bytes> renderQrPng(const QrCode& code, int scale) {
  if (scale < 1 || scale > 32) return fail("invalid QR scale");
  constexpr int kBorder = 4;
  // Version 1 at scale 6 gives (21 + 8) * 6 = 174 pixels.
  const int side = (code.size() + 2 * kBorder) * scale;
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return fail("cannot create a PNG writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail("cannot create a PNG writer");
  }
  // Built before setjmp(), so that a jump back does not skip its construction or destructor.
  std::vector<png_byte> row(static_cast<std::size_t>(side));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("cannot write the QR picture");
  }
  png_set_write_fn(png, &out, appendToBytes, noFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int py = 0; py < side; ++py) {
    const int my = py / scale - kBorder;
    for (int px = 0; px < side; ++px) {
      const int mx = px / scale - kBorder;
      // The range test must come first, as dark() does no bounds check. At scale 6, pixel 23 maps
      // to -1 (border) and pixel 24 to module 0.
      const bool isDark = mx >= 0 && my >= 0 && mx < code.size() && my < code.size() && code.dark(mx, my);
      row[static_cast<std::size_t>(px)] = isDark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace mervik::devserver
