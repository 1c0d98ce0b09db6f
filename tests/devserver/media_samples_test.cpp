// The media files the devserver makes: each a well-formed file the client accepts.

#include "devserver/demo/media_samples.hpp"

#include <gtest/gtest.h>

#include "core/attachment/image_check.hpp"
#include "core/attachment/voice_check.hpp"
#include "util/media_type.hpp"

namespace mervik::devserver {
namespace {

// Makes each kind of sample and puts it through the checks that attachments meet, then reads the
// MP4 and the PDF by their own tables. The structure tests start from a stated size or offset and
// look whether the expected bytes lie there, so a maker that changes its layout must update those
// numbers too. The makers are called directly, with no server.
TEST(MediaSamples, AreFilesTheClientAccepts) {
  const std::string png = samplePng(480, 320, {70, 90, 190}, {250, 150, 90});
  EXPECT_TRUE(validImageAttachment(asBytes(png)));
  EXPECT_EQ(attachmentMediaType(asBytes(sampleApng(64, 4, {1, 2, 3}))), "image/png");
  EXPECT_EQ(attachmentMediaType(asBytes(sampleWebp(96, {1, 2, 3}))), "image/webp");
  for (int seconds : {1, 3, 60}) EXPECT_TRUE(ValidVoice(asBytes(sampleVoice(seconds)))) << seconds;
  EXPECT_EQ(attachmentMediaType(asBytes(sampleMp4(160, 96, 30, 10))), "video/mp4");
}

// The MP4's boxes: top-level boxes fill the file exactly, the sample table's sizes fill the
// media data, and its chunk offset points at the first sample.
TEST(MediaSamples, TheVideoIsAWellFormedMp4) {
  const std::string mp4 = sampleMp4(160, 96, 30, 10);
  // Does no range check of its own, so callers must leave four bytes from the position on.
  auto be32 = [&mp4](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(mp4[at + 3]));
  };
  std::vector<std::string> top;
  std::size_t mdatStart = 0;
  std::size_t mdatSize = 0;
  for (std::size_t at = 0; at < mp4.size();) {
    const std::uint32_t size = be32(at);
    // Together with the next check this keeps the walk moving and inside the file, so the loop can
    // end only exactly at its last byte.
    ASSERT_GE(size, 8u);
    ASSERT_LE(at + size, mp4.size());
    top.push_back(mp4.substr(at + 4, 4));
    if (top.back() == "mdat") {
      mdatStart = at + 8;
      mdatSize = size - 8;
    }
    at += size;
  }
  // The order matters as well as the set: with moov ahead of mdat, a player knows the samples
  // before their data arrives.
  EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  const auto stsz = mp4.find("stsz");
  ASSERT_NE(stsz, std::string::npos);
  // The sample count; the size of sample i follows at 16 + 4 * i, so sample 2 is at +24.
  const std::uint32_t count = be32(stsz + 12);
  EXPECT_EQ(count, 30u);
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) total += be32(stsz + 16 + 4 * i);
  EXPECT_EQ(total, mdatSize);
  const auto stco = mp4.find("stco");
  ASSERT_NE(stco, std::string::npos);
  EXPECT_EQ(be32(stco + 12), mdatStart);
  // Each sample is one length-prefixed NAL unit: an IDR slice.
  EXPECT_EQ(be32(mdatStart) + 4, be32(stsz + 16));
  EXPECT_EQ(static_cast<unsigned char>(mp4[mdatStart + 4]) & 0x1F, 5);
}

TEST(MediaSamples, ThePdfCrossReferencePointsAtItsObjects) {
  const std::string pdf = samplePdf("Title (1)", {"line", "\\ back"});
  ASSERT_TRUE(pdf.starts_with("%PDF-1."));
  ASSERT_TRUE(pdf.ends_with("%%EOF\n"));
  const auto start = pdf.rfind("startxref\n");
  ASSERT_NE(start, std::string::npos);
  const std::size_t xref = std::stoul(pdf.substr(start + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  std::size_t at = pdf.find('\n', xref + 5) + 1;  // "0 6"
  at = pdf.find('\n', at) + 1;                    // the free entry
  for (int object = 1; object <= 5; ++object) {
    const std::size_t offset = std::stoul(pdf.substr(at, 10));
    // Compares the number plus the six characters of " 0 obj", so 7 characters for "3 0 obj".
    EXPECT_EQ(pdf.compare(offset, std::to_string(object).size() + 6, std::to_string(object) + " 0 obj"), 0) << object;
    at += 20;
  }
  // Brackets delimit a PDF string, so those of the title must be escaped with backslashes.
  EXPECT_NE(pdf.find("(Title \\(1\\)) Tj"), std::string::npos);
}

}  // namespace
}  // namespace mervik::devserver
