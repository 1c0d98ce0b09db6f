#pragma once
// Shared support for the voice isolation tests: the module archives the build packs (the real
// one and its faulty variants), engine settings for a module file in a private folder, and
// generated audio (a tone in white noise) in the bridge's form.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "isolation/engine.hpp"
#include "isolation/pcm.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hex.hpp"

namespace mervik::test {

// The archive of one module variant: "good", "null_denoiser", "failing_sample", "missing_symbol", "wrong_rate".
inline std::filesystem::path builtModule(const std::string& variant) {
  return std::filesystem::path(MERVIK_VOICE_MODULE_DIR) / variant / MERVIK_VOICE_MODULE_ARCHIVE;
}

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Settings for a module in `dir` whose expected size and digest are those of `archive`
// (`archive` is not copied: see placeModule).
inline isolation::EngineSettings settingsFor(const TempDir& dir, const std::string& archive) {
  isolation::EngineSettings s;
  s.module.folder = dir.path() / "cache" / "Mervik" / "modules";
  s.module.archiveName = MERVIK_VOICE_MODULE_ARCHIVE;
  s.module.size = static_cast<std::int64_t>(archive.size());
  s.module.digest = hexEncode(sha256(asBytes(archive)));
  s.tempRoot = dir.path() / "tmp";
  std::filesystem::create_directories(s.tempRoot);
  s.libraryName = MERVIK_VOICE_MODULE_LIBRARY;
  return s;
}

// Puts `archive` in place as the downloaded module.
inline void placeModule(const isolation::EngineSettings& s, const std::string& archive) {
  std::filesystem::create_directories(s.module.folder);
  std::ofstream(s.module.folder / s.module.archiveName, std::ios::binary) << archive;
}

// Folders the runtime left in the temporary root.
inline std::vector<std::string> leftovers(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename().string());
  return names;
}

inline constexpr double kToneHz = 1000.0;
inline constexpr double kToneAmplitude = 0.3;
inline constexpr double kNoiseSigma = 0.05;

// `n` samples at `rate`: the tone where `voiced(i)` holds, always white noise.
template <class Voiced>
std::vector<float> toneInNoise(std::size_t n, double rate, std::uint32_t seed, Voiced voiced) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, kNoiseSigma);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double tone = voiced(i) ? kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz * static_cast<double>(i) / rate) : 0.0;
    out[i] = static_cast<float>(tone + noise(random));
  }
  return out;
}

// A 4-second voice sample at 16 kHz: half-second stretches of the tone with noise and of noise alone.
inline std::string voiceSample(std::uint32_t seed = 1) {
  return isolation::encodePCM(toneInNoise(64'000, 16'000, seed, [](std::size_t i) { return (i / 8'000) % 2 == 0; }));
}

// The bridge block of `n` 48 kHz samples of the tone in noise.
inline std::string noisyBlock(std::size_t n, std::uint32_t seed) {
  return isolation::encodePCM(toneInNoise(n, 48'000, seed, [](std::size_t) { return true; }));
}

}  // namespace mervik::test
