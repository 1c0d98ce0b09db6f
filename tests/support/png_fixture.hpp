#pragma once
// PNG files made with libpng for tests: valid images of a chosen shape and exact size, and
// copies damaged in one precise way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik::test {

enum class PngColor { Gray, GrayAlpha, Rgb, Rgba, Palette };

// Gradient compresses to almost nothing (a 2048×2048 image fits in a few kilobytes), Noise
// barely compresses, Solid is one value everywhere. Every pattern is deterministic.
enum class PngPattern { Gradient, Noise, Solid };

// How an exact size is reached: a private ancillary chunk "zzPd" (12 bytes at least) or a tEXt
// chunk with the keyword "Comment" (20 bytes at least). Both go just before IEND, and decoders
// skip both.
enum class PngPadding { PrivateChunk, Text };

struct PngOptions {
  std::uint32_t width = 16;
  std::uint32_t height = 16;
  PngColor color = PngColor::Rgb;
  // Gray: 1, 2, 4, 8, 16; Palette: 1, 2, 4, 8 (the palette has 2^depth entries, 256 at most);
  // GrayAlpha, Rgb, Rgba: 8, 16.
  int bitDepth = 8;
  PngPattern pattern = PngPattern::Gradient;
  std::uint32_t seed = 1;  // varies the Noise pattern
  bool interlaced = false;  // Adam7
  // The file's total size in bytes; nullopt leaves it as libpng makes it.
  std::optional<std::size_t> exactSize{};
  PngPadding padding = PngPadding::PrivateChunk;
};

// A complete PNG file. Fails on a colour type and depth libpng does not allow together, and when
// exactSize is smaller than the unpadded file or too close above it to fit a padding chunk.
[[nodiscard]] Result<Bytes> makePng(const PngOptions& options = {});

// One chunk of a PNG file: its length field is at `offset`, its data at offset + 8 and its CRC at
// offset + 8 + length.
struct PngChunk {
  std::string type{};
  std::size_t offset = 0;
  std::uint32_t length = 0;
};

// The chunks of `png` in file order. Fails when the signature is wrong or a chunk runs past the
// end (CRCs are not checked).
[[nodiscard]] Result<std::vector<PngChunk>> pngChunks(ByteView png);

// The first `size` bytes of `png` (all of it when shorter). Cut inside IDAT, the image cannot be
// decoded; cut after the last IDAT, every row still decodes and only the end of the file is missing.
Bytes pngTruncated(ByteView png, std::size_t size);

// `png` with the CRC of the first `chunkType` chunk inverted (decoders refuse a bad CRC on a
// critical chunk such as IHDR or IDAT; on an ancillary one libpng only warns).
[[nodiscard]] Result<Bytes> pngWithBadCrc(ByteView png, std::string_view chunkType);

// `png` with the middle byte of the first IDAT's data inverted, so the compressed pixels are
// damaged. With `recomputeCrc` the chunk's CRC is made to match the damaged data, so only the
// decompression can notice: inflate fails inside the stream, or (for data zlib stored almost as it
// is, like the Noise pattern) the Adler-32 checksum at its end disagrees; libpng refuses both.
// Without it the CRC is left stale.
[[nodiscard]] Result<Bytes> pngWithFlippedIdatByte(ByteView png, bool recomputeCrc = true);

}  // namespace mervik::test
