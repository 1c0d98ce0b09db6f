/*
 * Sorts bytes by their leading signature and hands them to the one decoder for that format, so the
 * verdict rests on content alone.
 */
#include "core/attachment/image_check.hpp"

#include <algorithm>

#include "core/attachment/detail/image_decoders.hpp"
#include "core/attachment/file.hpp"

namespace mervik {
namespace {

enum class ImageFormat { Png, Jpeg, Gif, Other };

// The cast matters where char is signed: '\x89' would be -119 there and never equal the byte 137.
// The size test keeps the comparison inside short input.
bool startsWith(ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin(),
                                                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

ImageFormat formatOf(ByteView bytes) {
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (startsWith(bytes, "\xff\xd8")) return ImageFormat::Jpeg;
  if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) return ImageFormat::Gif;
  return ImageFormat::Other;
}

}  // namespace

bool validImage(ByteView bytes, std::size_t maxLength, std::uint32_t maxSide, GifImages gif) {
  // The length limit is inclusive and applied before decoding: with a limit of 102400, input of
  // 102401 bytes never reaches a decoder.
  if (bytes.empty() || bytes.size() > maxLength || maxSide == 0) return false;
  switch (formatOf(bytes)) {
    case ImageFormat::Png:
      return detail::pngDecodes(bytes, maxSide);
    case ImageFormat::Jpeg:
      return detail::jpegDecodes(bytes, maxSide);
    case ImageFormat::Gif:
      return gif == GifImages::Allowed && detail::gifDecodes(bytes, maxSide);
    case ImageFormat::Other:
      return false;
  }
  return false;
}

bool validImageAttachment(ByteView bytes) {
  return validImage(bytes, kImageAttachmentBytes, kImageAttachmentSide, GifImages::Refused);
}

}  // namespace mervik
