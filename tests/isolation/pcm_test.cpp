/*
 * Fixes the text form in which audio travels: Base64 over little-endian signed 16-bit samples,
 * with floats between -1 and 1 on the program's side. Decoding is tested for its limits on sample
 * count and text length and for exact values, encoding for scaling, clamping and rounding. The
 * last test sends samples through both directions.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "isolation/pcm.hpp"
#include "util/base64.hpp"

namespace mervik::isolation {
namespace {

// Two bytes make one sample; the length matters here, not the sound.
std::string samplesText(std::size_t count) { return base64Encode(Bytes(count * 2, 0x01)); }

TEST(DecodePCM, RefusesCountsOutsideTheLimitsAndMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // The upper limit of 96,000 samples is 192,000 bytes, or exactly 256,000 Base64 characters. One
  // sample more needs 256,004 characters and is refused as too long. The odd case of 96,001 bytes
  // stays within the text limit but leaves half a sample.
  const Case cases[] = {
      {"47,999 samples", samplesText(47'999), "Некорректная аудиозапись"},
      {"48,000 samples", samplesText(48'000), nullptr},
      {"96,000 samples", samplesText(96'000), nullptr},
      // One sample over the limit takes more text than the limit allows.
      {"96,001 samples", samplesText(96'001), "Слишком длинная аудиозапись"},
      {"an odd number of bytes", base64Encode(Bytes(96'001, 0)), "Некорректная аудиозапись"},
      {"fewer samples than asked", samplesText(100), "Некорректная аудиозапись"},
      {"not Base64", std::string(64'000, '*'), "Некорректная аудиозапись"},
      {"URL-safe alphabet", std::string(64'000, '-'), "Некорректная аудиозапись"},
      {"256,000 characters", std::string(256'000, 'A'), nullptr},
      {"256,001 characters", std::string(256'001, 'A'), "Слишком длинная аудиозапись"},
      {"256,004 characters of valid Base64", std::string(256'004, 'A'), "Слишком длинная аудиозапись"},
  };
  for (const auto& c : cases) {
    auto r = decodePCM(c.text, 48'000, 96'000);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text());
    }
  }
}

TEST(DecodePCM, ReadsLittleEndianSignedSamplesAsFractions) {
  // The pairs read low byte first: 00 80 is 0x8000, or -32768, which gives -1.0, and 00 40 is
  // 16384, which gives 0.5.
  const Bytes bytes{0x00, 0x80, 0xff, 0x7f, 0xff, 0xff, 0x00, 0x40, 0x00, 0x00};
  auto r = decodePCM(base64Encode(bytes), 1, 9'600);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f, 0.5f, 0.0f}));
}

TEST(EncodePCM, ScalesClampsAndRoundsHalvesAwayFromZero) {
  struct Case {
    float in;
    int out;
  };
  // Values are scaled by 32768, so 1.0 would become 32768 and is clamped to 32767, while -1.0 fits
  // exactly. NaN becomes silence.
  const Case cases[] = {
      {0.0f, 0},           {0.5f, 16384},          {-1.0f, -32768},        {1.0f, 32767},
      {2.5f, 32767},       {-7.0f, -32768},        {0.5f / 32768, 1},      {-0.5f / 32768, -1},
      {1.5f / 32768, 2},   {-1.5f / 32768, -2},    {0.49f / 32768, 0},     {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    auto bytes = base64Decode(encodePCM(std::vector<float>{c.in}));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 2u);
    const auto value = static_cast<std::int16_t>((*bytes)[0] | (*bytes)[1] << 8);
    EXPECT_EQ(value, c.out) << c.in;
  }
}

TEST(EncodePCM, RoundTripsThroughDecode) {
  std::vector<float> samples;
  // Dividing by 32768, a power of two, is exact in float, so the result can be compared without a
  // tolerance.
  for (int v = -32768; v <= 32767; v += 97) samples.push_back(static_cast<float>(v) / 32768.0f);
  auto back = decodePCM(encodePCM(samples), 1, samples.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, samples);
}

}  // namespace
}  // namespace mervik::isolation
