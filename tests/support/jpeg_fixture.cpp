/*
 * Draws a repeatable pixel pattern and compresses it in memory with libjpeg, a second time with
 * COM segments when the caller wants an exact file size. makeJpeg checks the options and calls
 * encode once or twice; encode owns the libjpeg object and the output buffer, and compress makes
 * the libjpeg calls that can fail. An error inside libjpeg jumps back into compress through
 * ErrorManager and ends as a failed Result.
 */
#include "support/jpeg_fixture.hpp"

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

namespace mervik::test {
namespace {

constexpr std::size_t kComOverhead = 4;  // marker and length
// The two-byte length field counts itself, so 65535 - 2 bytes are left for the payload.
constexpr std::size_t kMaxComData = 65533;

// `base` must stay the first member: libjpeg only knows that part, and onError casts its address
// back to the whole struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return. The text is formatted before the jump because
// encode reads it afterwards.
[[noreturn]] void onError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Takes the place of libjpeg's default handler, so warnings and trace messages are not printed.
void onMessage(j_common_ptr, int) {}

// A hash of seed and index with no running state, so a byte depends on its position alone and not
// on the order of calls.
std::uint8_t noiseByte(std::uint32_t seed, std::uint64_t index) {
  std::uint64_t z = (std::uint64_t{seed} << 40) ^ index ^ 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<std::uint8_t>(z ^ (z >> 31));
}

Bytes pixels(const JpegOptions& o, int components) {
  Bytes out(std::size_t{o.width} * o.height * static_cast<std::size_t>(components));
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < o.height; ++y) {
    for (std::uint32_t x = 0; x < o.width; ++x) {
      for (int c = 0; c < components; ++c, ++i) {
        switch (o.pattern) {
          // The cast wraps modulo 256: x = 200, y = 100 in component 1 gives 385, stored as 129.
          case JpegPattern::Gradient: out[i] = static_cast<std::uint8_t>(x + y + 85u * static_cast<unsigned>(c)); break;
          case JpegPattern::Noise: out[i] = noiseByte(o.seed, i); break;
          case JpegPattern::Solid: out[i] = static_cast<std::uint8_t>(0x80 + 0x20 * c); break;
        }
      }
    }
  }
  return out;
}

struct Job {
  const JpegOptions* options;
  const Bytes* pixels;
  int components;
  std::size_t padding;  // bytes of COM segments to add
};

// Kept apart so that nothing with a destructor lives in the frame that setjmp returns to twice.
bool compress(jpeg_compress_struct& cinfo, ErrorManager& err, const Job& job, unsigned char** buffer,
              unsigned long* size) {
  // Must come before the first libjpeg call, since onError jumps here; setjmp then returns 1 and
  // the function reports failure.
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&cinfo);
  // With a null buffer libjpeg allocates one itself; the caller has to release it.
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = job.options->width;
  cinfo.image_height = job.options->height;
  cinfo.input_components = job.components;
  cinfo.in_color_space = job.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so it is set first, and they would overwrite quality
  // and progression if called after those.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job.options->quality, TRUE);
  if (job.options->progressive) jpeg_simple_progression(&cinfo);
  // Extra markers are accepted only between this call and the first scanline, so the padding is
  // written here.
  jpeg_start_compress(&cinfo, TRUE);

  // Equal shares keep every segment between its smallest and largest size.
  std::size_t left = job.padding;
  // Rounds up to whole segments of at most 65537 bytes. A padding of 65538 gives two shares of
  // 32769; filling the first segment completely would leave 1 byte, too few for a second.
  std::size_t segments = (left + kMaxComData + kComOverhead - 1) / (kMaxComData + kComOverhead);
  // Static, so that a longjmp out of this function does not skip its destructor.
  static const std::vector<JOCTET> filler(kMaxComData, 'x');
  for (; segments > 0; --segments) {
    // Dividing what is left by the segments still to come spreads the remainder, and the last
    // share takes exactly the rest.
    std::size_t share = left / segments;
    jpeg_write_marker(&cinfo, JPEG_COM, filler.data(), static_cast<unsigned>(share - kComOverhead));
    left -= share;
  }

  const std::size_t stride = std::size_t{job.options->width} * static_cast<std::size_t>(job.components);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(job.pixels->data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

Result<Bytes> encode(const Job& job) {
  // Zeroed so that jpeg_destroy_compress can be called even if creation failed early.
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  // The handlers are installed before compress runs because jpeg_create_compress can already
  // report an error.
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = onError;
  err.base.emit_message = onMessage;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool ok = compress(cinfo, err, job, &buffer, &size);
  jpeg_destroy_compress(&cinfo);
  Bytes out;
  if (ok) out.assign(buffer, buffer + size);
  std::free(buffer);
  if (!ok) return fail(std::string("jpeg fixture: libjpeg: ") + err.message);
  return out;
}

}  // namespace

Result<Bytes> makeJpeg(const JpegOptions& options) {
  if (options.width == 0 || options.height == 0) return fail("jpeg fixture: the image must not be empty");
  if (options.width > JPEG_MAX_DIMENSION || options.height > JPEG_MAX_DIMENSION) {
    return fail("jpeg fixture: the image is too large for JPEG");
  }
  if (options.quality < 1 || options.quality > 100) return fail("jpeg fixture: quality must be 1–100");
  const int components = options.grayscale ? 1 : 3;
  const Bytes data = pixels(options, components);
  Job job{&options, &data, components, 0};
  auto plain = encode(job);
  if (!plain || !options.exactSize || *options.exactSize == plain->size()) return plain;

  const std::size_t size = *options.exactSize;
  // With a plain file of 700 bytes, 700 was returned above, 701 to 703 fail here, and 704 gets one
  // empty COM segment.
  if (size < plain->size() + kComOverhead) {
    return fail("jpeg fixture: " + std::to_string(size) + " bytes cannot hold the image (" +
                std::to_string(plain->size()) + " bytes) and a COM segment of at least 4 bytes");
  }
  // libjpeg's output does not depend on the markers before the image, so the second pass is the
  // first one plus exactly the COM segments.
  job.padding = size - plain->size();
  auto padded = encode(job);
  if (padded && padded->size() != size) return fail("jpeg fixture: libjpeg did not give the expected size");
  return padded;
}

}  // namespace mervik::test
