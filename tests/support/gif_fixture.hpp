#pragma once
// GIF files made with giflib for tests: still images and animations with chosen frames, and
// frames damaged on purpose.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik::test {

struct GifColor {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const GifColor&, const GifColor&) = default;
};

// `count` distinct, deterministic colours; a palette giflib writes needs a power of two from 2
// to 256 colours.
std::vector<GifColor> gifPalette(std::size_t count);

// Frame disposal as the graphic control extension codes it.
enum class GifDisposal : int { Unspecified = 0, Keep = 1, Background = 2, Previous = 3 };

// Palette indices: Gradient is (x + y) modulo the palette size, Noise is pseudo-random, Solid is
// index 1 everywhere. Deterministic.
enum class GifPattern { Gradient, Noise, Solid };

enum class GifDamage {
  None,
  // The frame's LZW data stops after half its bytes (none at all for frames of under six bytes),
  // before the end-of-information code, with its sub-blocks still properly terminated: the file's
  // structure is intact, but decoding the frame's pixels fails (giflib: D_GIF_ERR_IMAGE_DEFECT).
  LzwCutShort,
};

struct GifFrame {
  std::uint16_t left = 0;
  std::uint16_t top = 0;
  std::uint16_t width = 0;   // 0: the canvas width
  std::uint16_t height = 0;  // 0: the canvas height
  std::uint16_t delayCs = 10;  // hundredths of a second
  GifDisposal disposal = GifDisposal::Unspecified;
  std::optional<std::uint8_t> transparentIndex{};
  bool interlaced = false;
  std::vector<GifColor> localPalette{};  // empty: the frame uses the global palette
  GifPattern pattern = GifPattern::Gradient;
  std::uint32_t seed = 1;  // varies the Noise pattern
  // When not empty: the frame's palette indices row by row (width × height of them), in place of
  // the pattern.
  std::vector<std::uint8_t> pixels{};
  GifDamage damage = GifDamage::None;
};

struct GifOptions {
  std::uint16_t width = 16;
  std::uint16_t height = 16;
  std::vector<GifColor> globalPalette = gifPalette(16);  // empty: no global colour table
  // The NETSCAPE2.0 loop count (0 loops forever); nullopt writes no loop extension.
  std::optional<std::uint16_t> loopCount{};
  std::vector<GifFrame> frames = {GifFrame{}};
};

// A GIF89a file: the screen descriptor, the loop extension if asked, then for each frame a
// graphic control extension (delay, disposal, transparency) and the image. Frames may lie partly
// or wholly outside the canvas. Fails on an empty canvas or frame, a palette whose size is not a
// power of two from 2 to 256, a frame with no palette to use, and pixels of the wrong count.
[[nodiscard]] Result<Bytes> makeGif(const GifOptions& options = {});

}  // namespace mervik::test
