/*
 * Feeds short synthetic file starts to the media type detector and compares the answer with a
 * table. Small builders assemble the container headers, a padding helper brings most rows to 64
 * bytes, and one parameterised test runs once per row. Rows that nearly match a signature sit
 * beside the full ones, so loosening a pattern in the detector shows up as a named failure.
 */
#include "util/media_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace mervik {
namespace {

using namespace std::string_literals;

// A file start: the signature followed by filler so the detector sees realistic lengths.
std::string head(std::string signature, std::size_t total = 64) {
  // Only pads, never cuts: content already at or above the total is returned unchanged. Rows that
  // test truncated signatures bypass this helper, because filler would hide their short length.
  if (signature.size() < total) signature.append(total - signature.size(), '\x11');
  return signature;
}

// The s suffix keeps the leading zero bytes, which would otherwise end the string at once. The
// brand starts at offset 8, after the four-byte size and "ftyp".
std::string iso(std::string_view brand) { return "\x00\x00\x00\x18"s + "ftyp" + std::string(brand) + "\x00\x00\x02\x00"s; }

std::string ogg(std::string_view firstPacket) {
  // Page header: "OggS", version, flags (first page), granule, serial, sequence, CRC, one segment.
  std::string page = "OggS\x00\x02"s + std::string(8, '\0') + "\x01\x00\x00\x00"s + std::string(4, '\0') +
                     std::string(4, '\0') + "\x01"s + "\x13"s;
  // The packet begins at offset 28: 6 bytes up to the flags, 8 granule, 4 serial, 4 sequence, 4
  // CRC, 1 segment count and 1 segment length. That length stays 0x13 and the CRC stays zero
  // whatever packet is passed.
  return page + std::string(firstPacket);
}

// The content is a std::string because many rows contain zero bytes, which a plain C string could
// not carry.
struct SniffCase {
  const char* name;
  std::string content;
  std::string type;
};

class MediaTypeTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(MediaTypeTest, RecognisesSignature) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(attachmentMediaType(asBytes(c.content)), c.type) << c.name;
}

// The MPEG audio rows turn on the two layer bits of the second byte (mask 0x06): 01 in FB, F3 and
// E3 for MP3, 00 in F1 and F9 for ADTS, and 10 in FD for layer II. In the Ogg FLAC row the literal
// is split after \x7F, since F is a hex digit and would be absorbed into the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaTypeTest,
    ::testing::Values(
        // Images by the masked patterns of the MIME sniffing standard.
        SniffCase{"icon", head("\x00\x00\x01\x00"s), "image/x-icon"},
        SniffCase{"cursor", head("\x00\x00\x02\x00"s), "image/x-icon"},
        SniffCase{"bmp", head("BM"), "image/bmp"}, SniffCase{"gif87", head("GIF87a"), "image/gif"},
        SniffCase{"gif89", head("GIF89a"), "image/gif"},
        SniffCase{"webp", head("RIFF\x24\x10\x00\x00WEBPVP8 "s), "image/webp"},
        SniffCase{"png", head("\x89PNG\r\n\x1A\n"s), "image/png"},
        SniffCase{"jpeg", head("\xFF\xD8\xFF\xE0"s), "image/jpeg"},
        // Audio and video by their container or frame signatures.
        SniffCase{"flac", head("fLaC\x00\x00\x00\x22"s), "audio/flac"},
        SniffCase{"mp3 with tag", head("ID3\x04\x00"s), "audio/mpeg"},
        SniffCase{"mp3 frame mpeg1", head("\xFF\xFB\x90\x64"s), "audio/mpeg"},
        SniffCase{"mp3 frame mpeg2", head("\xFF\xF3\x90\x64"s), "audio/mpeg"},
        SniffCase{"mp3 frame mpeg2.5", head("\xFF\xE3\x90\x64"s), "audio/mpeg"},
        SniffCase{"aac adts mpeg4", head("\xFF\xF1\x50\x80"s), "audio/aac"},
        SniffCase{"aac adts mpeg2", head("\xFF\xF9\x50\x80"s), "audio/aac"},
        SniffCase{"mp4 isom", head(iso("isom")), "video/mp4"}, SniffCase{"mp4 mp42", head(iso("mp42")), "video/mp4"},
        SniffCase{"mp4 avc1", head(iso("avc1")), "video/mp4"}, SniffCase{"m4a", head(iso("M4A ")), "audio/mp4"},
        SniffCase{"m4b", head(iso("M4B ")), "audio/mp4"},
        SniffCase{"ogg opus", head(ogg("OpusHead\x01\x02"s)), "audio/ogg"},
        SniffCase{"ogg vorbis", head(ogg("\x01vorbis")), "audio/ogg"},
        SniffCase{"ogg flac", head(ogg("\x7F""FLAC")), "audio/ogg"},
        SniffCase{"wav", head("RIFF\x24\x10\x00\x00WAVEfmt "s), "audio/wav"},
        // Near misses and other content.
        SniffCase{"MZ program", head("MZ\x90\x00"s), ""},
        SniffCase{"MZ before a png signature", "MZ\x89PNG\r\n\x1A\n"s + std::string(32, '\0'), ""},
        SniffCase{"gif other version", head("GIF88a"), ""},
        SniffCase{"riff of another form", head("RIFF\x24\x10\x00\x00AVI LIST"s), ""},
        SniffCase{"webp without chunk", head("RIFF\x24\x10\x00\x00WEBPXX"s), ""},
        SniffCase{"png short", "\x89PNG\r\n\x1A"s, ""},
        SniffCase{"jpeg short", "\xFF\xD8"s, ""},
        SniffCase{"quicktime", head(iso("qt  ")), ""},
        SniffCase{"heic", head(iso("heic")), ""},
        SniffCase{"ogg theora", head(ogg("\x80theora")), ""},
        SniffCase{"mpeg layer II", head("\xFF\xFD\x90\x64"s), ""},
        SniffCase{"pdf", head("%PDF-1.7\n"), ""},
        SniffCase{"html", head("<!DOCTYPE html>"), ""},
        SniffCase{"zip", head("PK\x03\x04"s), ""},
        SniffCase{"empty", "", ""},
        SniffCase{"text", head("plain text"), ""}),
    [](const ::testing::TestParamInfo<SniffCase>& info) {
      // GoogleTest needs unique test names without spaces or punctuation, so "mp3 frame mpeg2.5"
      // becomes mp3_frame_mpeg2_5. Two row names that differ only in punctuation would collide.
      std::string name;
      // The cast matters because isalnum is undefined for negative char values.
      for (char c : std::string_view(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace mervik
