#pragma once
// JPEG files made with libjpeg-turbo for tests.
//
// Damage is left to the test: a copy without its tail (say, without the last quarter, or only
// without the closing EOI marker) is a file whose full decode fails. Note that libjpeg does not
// stop there on its own: it reports "premature end of JPEG file" as a warning, fills the missing
// rows and lets jpeg_finish_decompress succeed, so a strict decoder must treat libjpeg warnings
// (emit_message with level -1) as errors.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik::test {

// As for PNG: Gradient is smooth and small, Noise is large, Solid is one colour. Deterministic.
enum class JpegPattern { Gradient, Noise, Solid };

struct JpegOptions {
  std::uint32_t width = 16;
  std::uint32_t height = 16;
  int quality = 90;  // 1–100
  bool grayscale = false;  // one component instead of YCbCr
  bool progressive = false;
  JpegPattern pattern = JpegPattern::Gradient;
  std::uint32_t seed = 1;  // varies the Noise pattern
  // The file's total size in bytes, reached with COM segments after the JFIF header (4 bytes each
  // at least, 65537 at most, as many as needed); nullopt leaves it as libjpeg makes it.
  std::optional<std::size_t> exactSize{};
};

// A complete baseline (or progressive) JFIF file. Fails on an empty image, a quality outside
// 1–100, and when exactSize is smaller than the unpadded file or less than 4 bytes above it.
[[nodiscard]] Result<Bytes> makeJpeg(const JpegOptions& options = {});

}  // namespace mervik::test
