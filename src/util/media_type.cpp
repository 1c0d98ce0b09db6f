#include "util/media_type.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace mervik {
namespace {

// One row of the image pattern table of the WHATWG MIME sniffing standard: content matches when
// (byte & mask) == pattern for every pattern byte.
struct MaskedPattern {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array kImagePatterns = {
    MaskedPattern{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    MaskedPattern{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    MaskedPattern{"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
    MaskedPattern{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    MaskedPattern{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    MaskedPattern{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                  "image/webp"sv},
    MaskedPattern{"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv},
    MaskedPattern{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
};

bool matches(ByteView head, const MaskedPattern& row) {
  if (head.size() < row.pattern.size()) return false;
  for (std::size_t i = 0; i < row.pattern.size(); ++i) {
    const auto mask = static_cast<std::uint8_t>(row.mask[i]);
    if ((head[i] & mask) != static_cast<std::uint8_t>(row.pattern[i])) return false;
  }
  return true;
}

bool at(ByteView head, std::size_t offset, std::string_view text) {
  if (head.size() < offset + text.size()) return false;
  return std::equal(text.begin(), text.end(), head.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

std::uint16_t be16(ByteView head) { return static_cast<std::uint16_t>(head[0] << 8 | head[1]); }

// Major brands of an ISO base media file ("ftyp" box at offset 4) by the type they announce.
constexpr std::array kVideoMp4Brands = {"avc1"sv, "dash"sv, "iso2"sv, "iso3"sv, "iso4"sv, "iso5"sv, "iso6"sv,
                                        "isom"sv, "mmp4"sv, "mp41"sv, "mp42"sv, "mp4v"sv, "mp71"sv, "MSNV"sv,
                                        "NDAS"sv, "NDSC"sv, "NSDC"sv, "NSDH"sv, "NDSM"sv, "NDSP"sv, "NDSS"sv,
                                        "NDXC"sv, "NDXH"sv, "NDXM"sv, "NDXP"sv, "NDXS"sv, "F4V "sv, "F4P "sv};
constexpr std::array kAudioMp4Brands = {"M4A "sv, "M4B "sv, "M4P "sv, "F4A "sv, "F4B "sv};

std::string_view isoMediaType(ByteView head) {
  if (head.size() < 12 || !at(head, 4, "ftyp")) return {};
  const std::string_view brand = asText(head.subspan(8, 4));
  if (std::find(kAudioMp4Brands.begin(), kAudioMp4Brands.end(), brand) != kAudioMp4Brands.end()) return "audio/mp4";
  if (std::find(kVideoMp4Brands.begin(), kVideoMp4Brands.end(), brand) != kVideoMp4Brands.end()) return "video/mp4";
  return {};
}

// An Ogg stream whose first packet (after the 27-byte page header and a one-entry segment
// table) is the identification header of an audio codec. Ogg video is not media here.
bool oggAudio(ByteView head) {
  if (!at(head, 0, "OggS")) return false;
  constexpr std::size_t kFirstPacket = 28;
  return at(head, kFirstPacket, "OpusHead") || at(head, kFirstPacket, "\x01vorbis") ||
         at(head, kFirstPacket, "\x7F""FLAC") || at(head, kFirstPacket, "Speex   ");
}

std::string_view audioVideoType(ByteView head) {
  if (at(head, 0, "fLaC")) return "audio/flac";
  if (at(head, 0, "ID3")) return "audio/mpeg";
  if (head.size() >= 3) {
    // MPEG audio frame sync (11 bits), then version and layer: layer III of MPEG 1, 2 and 2.5.
    switch (be16(head) & 0xFFFE) {
      case 0xFFFA:
      case 0xFFF2:
      case 0xFFE2:
        return "audio/mpeg";
      default:
        break;
    }
  }
  // ADTS: frame sync, MPEG-4 or MPEG-2, layer 0, no CRC.
  if (head.size() >= 2 && (be16(head) == 0xFFF1 || be16(head) == 0xFFF9)) return "audio/aac";
  if (auto type = isoMediaType(head); !type.empty()) return type;
  if (oggAudio(head)) return "audio/ogg";
  if (at(head, 0, "RIFF") && at(head, 8, "WAVE")) return "audio/wav";
  return {};
}

}  // namespace

std::string attachmentMediaType(ByteView head) {
  head = head.first(std::min(head.size(), kMediaSniffLength));
  if (at(head, 0, "MZ")) return {};
  for (const auto& row : kImagePatterns) {
    if (matches(head, row)) return std::string(row.type);
  }
  return std::string(audioVideoType(head));
}

}  // namespace mervik
