// The image rule on any bytes: PNG, JPEG and every frame of a GIF are decoded without crashing
// or reading outside the input, whatever their headers claim. A GIF is never an image
// attachment, allowing GIFs never refuses what the attachment rule accepts, and nothing longer
// than the length limit or with a side above the side limit passes.

#include <cstdlib>

#include "core/attachment/file.hpp"
#include "core/attachment/image_check.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isGif(const std::uint8_t* data, std::size_t size) {
  return size >= 3 && data[0] == 'G' && data[1] == 'I' && data[2] == 'F';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Larger inputs only decode longer; small ones reach every branch of the headers.
  if (size > 65536) return 0;
  const mervik::ByteView bytes(data, size);
  const bool attachment = mervik::validImageAttachment(bytes);
  check(!attachment || !isGif(data, size));
  const bool withGif = mervik::validImage(bytes, mervik::kImageAttachmentBytes, mervik::kImageAttachmentSide,
                                          mervik::GifImages::Allowed);
  check(!attachment || withGif);
  // A side limit of 1 lets only single-pixel images through; a length limit below the input
  // refuses it before any decoding.
  if (mervik::validImage(bytes, size, 1, mervik::GifImages::Allowed)) check(withGif);
  if (size > 0) check(!mervik::validImage(bytes, size - 1, 2048, mervik::GifImages::Allowed));
  return 0;
}
