#pragma once
// Small media files made in code for the demo data and the sticker catalogue, so nothing binary
// is kept in the repository: a picture (PNG), an animated PNG, a solid-colour lossless WebP, a
// one-page PDF, a voice message (Ogg Opus of silent packets) and a short video (MP4 with H.264).
// Each is a complete, valid file of its format, small enough for the attachment limits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervik::devserver {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// A landscape picture: a sky gradient from `top` to `bottom` with a sun; width and height 1 to 2048.
std::string samplePng(int width, int height, Rgb top, Rgb bottom);
// An animated PNG of `frames` frames (1 to 16), 10 per second, looping: a disc of `color`
// pulsing on a transparent square of `side` pixels (1 to 512).
std::string sampleApng(int side, int frames, Rgb color);
// A lossless WebP of one colour, `side` pixels square (1 to 16384).
std::string sampleWebp(int side, Rgb color);
// A one-page PDF showing `lines` (ASCII) in Helvetica.
std::string samplePdf(std::string_view title, const std::vector<std::string>& lines);
// An Ogg Opus voice message of `seconds` (1 to 60) of silence, mono, 48 kHz.
std::string sampleVoice(int seconds);
// An MP4 video of `frames` frames (1 to 300) at `fps` (1 to 60), `width` × `height` (multiples
// of 16, at most 256): H.264 baseline, every frame an intra frame of uncompressed macroblocks,
// colour bars that slide.
std::string sampleMp4(int width, int height, int frames, int fps);

}  // namespace mervik::devserver
