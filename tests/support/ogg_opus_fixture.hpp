#pragma once
// Ogg Opus files written by hand for tests (Ogg pages as RFC 3533 lays them out, Opus headers as
// RFC 7845 defines them). Two levels: `makeOggOpus` gives a well-formed file; the page, packet
// and pagination pieces below let a test set every field itself to make a precisely malformed one.
// The audio packets carry a valid TOC byte and filler, not decodable audio.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik::test {

// Header type flags of an Ogg page.
inline constexpr std::uint8_t kOggContinued = 0x01;  // the page begins inside a packet
inline constexpr std::uint8_t kOggBos = 0x02;        // first page of the logical stream
inline constexpr std::uint8_t kOggEos = 0x04;        // last page of the logical stream
// The granule position (-1) of a page on which no packet ends.
inline constexpr std::uint64_t kOggNoGranule = ~std::uint64_t{0};
inline constexpr std::size_t kOggHeaderSize = 27;  // up to and including the segment count

// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, not reflected, initial value 0, no
// final XOR. For a page, it is computed with the CRC field set to zero.
std::uint32_t oggCrc(ByteView data);

// The lacing values of a whole packet of `size` bytes: size / 255 values of 255, then size % 255
// (a final 0 when size is a multiple of 255, so that the packet is seen to end).
std::vector<std::uint8_t> oggLacing(std::size_t size);

// One page exactly as it goes into the file. Nothing is checked or derived except what is left
// unset: the CRC and the segment count.
struct OggPage {
  std::array<char, 4> capture{'O', 'g', 'g', 'S'};
  std::uint8_t version = 0;
  std::uint8_t headerType = 0;  // kOggContinued | kOggBos | kOggEos (other bits are written too)
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::optional<std::uint32_t> crc{};  // nullopt: the correct checksum of the encoded page
  std::optional<std::uint8_t> segmentCount{};  // nullopt: segments.size()
  std::vector<std::uint8_t> segments{};  // the lacing values
  Bytes body{};  // the segment data (normally as long as the lacing values add up to)
};

// The page's bytes: header, segment table, body. Fails only when more than 255 lacing values are
// given (the segment count byte cannot say so).
[[nodiscard]] Result<Bytes> encodeOggPage(const OggPage& page);
// The pages one after another.
[[nodiscard]] Result<Bytes> encodeOggPages(std::span<const OggPage> pages);

// A packet to lay on pages, with the granule position a page takes when this packet is the last
// to end on it.
struct OggPacket {
  Bytes data{};
  std::uint64_t granule = 0;
};

struct OggPaging {
  std::uint32_t serial = 0;
  std::uint32_t firstSequence = 0;
  std::size_t maxSegments = 255;  // lacing values per page, 1–255 (other values are clamped)
};

// Lays `packets` on consecutive pages as a muxer does: a page takes lacing values until it holds
// maxSegments, a packet that does not fit continues on the next page (which gets kOggContinued),
// and the last page ends with the last packet. Each page's granule is that of the last packet
// ending on it, or kOggNoGranule. BOS and EOS are left for the caller to set; CRCs are left unset.
std::vector<OggPage> oggPaginate(std::span<const OggPacket> packets, const OggPaging& paging = {});

// The channel mapping table of an OpusHead with a mapping family other than 0.
struct OpusChannelMapping {
  std::uint8_t streamCount = 1;
  std::uint8_t coupledCount = 0;
  std::vector<std::uint8_t> mapping{};  // one entry per output channel
};

// The table family 1 uses for `channels` (1–8): the Vorbis stream and coupled counts, and each
// channel taken from the decoded channel of the same number.
OpusChannelMapping opusVorbisMapping(std::uint8_t channels);

struct OpusHead {
  std::string magic = "OpusHead";  // written as given, whatever its length
  std::uint8_t version = 1;
  std::uint8_t channels = 1;
  std::uint16_t preSkip = 312;
  std::uint32_t inputSampleRate = 48000;
  std::int16_t outputGain = 0;  // Q7.8 dB
  std::uint8_t mappingFamily = 0;
  // Written after the family byte when set, whatever the family says.
  std::optional<OpusChannelMapping> mappingTable{};
};

// The identification header packet (little-endian fields).
Bytes encodeOpusHead(const OpusHead& head);

struct OpusTags {
  std::string magic = "OpusTags";  // written as given, whatever its length
  std::string vendor = "mervik test";
  std::vector<std::string> comments{};  // "NAME=value"
};

// The comment header packet: magic, vendor length and string, comment count, each comment's
// length and bytes.
Bytes encodeOpusTags(const OpusTags& tags);

// The TOC byte of an Opus packet: configuration 0–31 (bandwidth, mode and frame duration), the
// stereo flag, and the frame count code 0–3.
std::uint8_t opusToc(std::uint8_t config, bool stereo, std::uint8_t frameCountCode);
// CELT, fullband, 20 ms frames.
inline constexpr std::uint8_t kOpusCeltFullband20ms = 31;
inline constexpr std::uint32_t kOpusSamplesPer20ms = 960;  // at 48 kHz

// An audio packet of `size` bytes: `toc` and deterministic filler (empty when size is 0).
Bytes opusAudioPacket(std::uint8_t toc, std::size_t size, std::uint32_t seed = 0);

struct OggOpusOptions {
  // The playable length: the last granule position minus the pre-skip. The audio is whole 20 ms
  // packets, as many as pre-skip plus this length needs; the last page trims the excess.
  std::uint32_t durationMs = 1000;
  std::uint8_t channels = 1;
  std::uint8_t mappingFamily = 0;  // 0 (1–2 channels) or 1 (1–8 channels, with opusVorbisMapping)
  std::uint16_t preSkip = 312;
  std::uint32_t inputSampleRate = 48000;
  std::int16_t outputGain = 0;
  std::uint32_t serial = 0x6d72766b;
  std::size_t packetSize = 40;  // bytes per audio packet, TOC included (1 at least)
  std::size_t packetsPerPage = 50;  // at most, as far as 255 lacing values allow
  std::string vendor = "mervik test";
  std::vector<std::string> comments{};
};

// The pages of a well-formed file: OpusHead alone on page 0 (BOS, granule 0), OpusTags from
// page 1 on, its last page ending with it (granule 0; a page before that, if the tags are long,
// has kOggNoGranule), then the audio pages with granules counted in
// 48 kHz samples and EOS on the last page. Sequence numbers run from 0; CRCs are left unset, so
// encoding computes them. Tests change fields before encoding to make malformed files. Fails on a
// channel count or mapping family outside the ranges above, and a zero packet size or page count.
[[nodiscard]] Result<std::vector<OggPage>> oggOpusPages(const OggOpusOptions& options = {});
// The encoded file of oggOpusPages(options).
[[nodiscard]] Result<Bytes> makeOggOpus(const OggOpusOptions& options = {});

}  // namespace mervik::test
