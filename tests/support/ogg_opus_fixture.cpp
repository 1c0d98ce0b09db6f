/*
 * Builds Ogg Opus files in layers: packets are cut into lacing values, laid on pages, and the
 * pages turned into bytes. makeOggOpus runs the whole path, with oggOpusPages making the header
 * and audio packets, oggPaginate placing them and encodeOggPages writing the result. Pages stay
 * plain structs until the last step, where an unset segment count or checksum is worked out from
 * whatever the page then holds.
 */
#include "support/ogg_opus_fixture.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace mervik::test {
namespace {

constexpr std::uint32_t kOggPolynomial = 0x04c11db7;

// Entry i is what byte i leaves in the register after eight shifts, so oggCrc can work a byte at a
// time. Entry 1 reaches the top bit after seven shifts and becomes the polynomial itself on the
// eighth.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ kOggPolynomial : r << 1;
    table[i] = r;
  }
  return table;
}

constexpr auto kCrcTable = makeCrcTable();

// Writes the lowest `bytes` bytes, least significant first, and drops the higher ones: 312 in two
// bytes is 38 01 in hex.
void putLe(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::uint32_t oggCrc(ByteView data) {
  std::uint32_t crc = 0;
  // The bits leave at the top of the register, so its top byte, combined with the input byte,
  // picks the table entry.
  for (std::uint8_t byte : data) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xff];
  return crc;
}

std::vector<std::uint8_t> oggLacing(std::size_t size) {
  // 600 bytes give 255, 255, 90 and 510 give 255, 255, 0. An empty packet still gets a single 0,
  // so oggPaginate places it like the others.
  std::vector<std::uint8_t> lacing(size / 255, 255);
  lacing.push_back(static_cast<std::uint8_t>(size % 255));
  return lacing;
}

Result<Bytes> encodeOggPage(const OggPage& page) {
  if (page.segments.size() > 255) {
    return fail("ogg fixture: " + std::to_string(page.segments.size()) + " lacing values do not fit on one page");
  }
  Bytes out;
  out.reserve(kOggHeaderSize + page.segments.size() + page.body.size());
  out.insert(out.end(), page.capture.begin(), page.capture.end());
  out.push_back(page.version);
  out.push_back(page.headerType);
  putLe(out, page.granule, 8);
  putLe(out, page.serial, 4);
  putLe(out, page.sequence, 4);
  putLe(out, 0, 4);  // the CRC, filled in below
  out.push_back(page.segmentCount.value_or(static_cast<std::uint8_t>(page.segments.size())));
  out.insert(out.end(), page.segments.begin(), page.segments.end());
  out.insert(out.end(), page.body.begin(), page.body.end());
  // The checksum covers header, segment table and body, so it is taken once all are in place and
  // its own field is still zero.
  const std::uint32_t crc = page.crc.value_or(oggCrc(out));
  // The field starts at byte 22: capture 4, version 1, header type 1, granule 8, serial 4 and
  // sequence 4 come before it.
  for (int i = 0; i < 4; ++i) out[22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return out;
}

Result<Bytes> encodeOggPages(std::span<const OggPage> pages) {
  Bytes out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto page = encodeOggPage(pages[i]);
    // The number is the position in `pages`, which can differ from the page's sequence field.
    if (!page) return fail(Error::wrap("page " + std::to_string(i), page.error()));
    out.insert(out.end(), page->begin(), page->end());
  }
  return out;
}

std::vector<OggPage> oggPaginate(std::span<const OggPacket> packets, const OggPaging& paging) {
  const std::size_t maxSegments = std::clamp<std::size_t>(paging.maxSegments, 1, 255);
  std::vector<OggPage> pages;
  // The page being filled. It outlives a packet, so that several short packets share one page.
  std::optional<OggPage> open;
  auto close = [&]() {
    pages.push_back(std::move(*open));
    open.reset();
  };
  for (const auto& packet : packets) {
    const std::vector<std::uint8_t> lacing = oggLacing(packet.data.size());
    std::size_t nextValue = 0;
    std::size_t nextByte = 0;
    // Each round puts one run of lacing values on one page. With maxSegments 2, a 600-byte packet
    // fills a first page with 255, 255 (510 bytes, no granule) and puts 90 on a second, continued
    // page.
    while (nextValue < lacing.size()) {
      if (!open) {
        open.emplace();
        open->serial = paging.serial;
        // `pages` holds closed pages only, so its size is the offset of the page now opened.
        open->sequence = paging.firstSequence + static_cast<std::uint32_t>(pages.size());
        open->headerType = nextValue > 0 ? kOggContinued : 0;
        open->granule = kOggNoGranule;
      }
      // At least 1, because full pages are closed straight away and maxSegments is clamped to 1 or
      // more; the loop therefore always advances.
      std::size_t take = std::min(maxSegments - open->segments.size(), lacing.size() - nextValue);
      std::size_t bytes = 0;
      for (std::size_t k = 0; k < take; ++k) {
        open->segments.push_back(lacing[nextValue + k]);
        bytes += lacing[nextValue + k];
      }
      open->body.insert(open->body.end(), packet.data.begin() + static_cast<std::ptrdiff_t>(nextByte),
                        packet.data.begin() + static_cast<std::ptrdiff_t>(nextByte + bytes));
      nextValue += take;
      nextByte += bytes;
      // Set only where a packet ends. A later packet ending on the same page overwrites it, which
      // leaves the granule of the last one.
      if (nextValue == lacing.size()) open->granule = packet.granule;
      // Closing at once means a packet that ends exactly at the limit leaves no open page, and the
      // next packet starts one without kOggContinued.
      if (open->segments.size() == maxSegments) close();
    }
  }
  if (open) close();
  return pages;
}

OpusChannelMapping opusVorbisMapping(std::uint8_t channels) {
  // Streams and coupled streams of the Vorbis channel layouts for 1 to 8 channels.
  constexpr std::uint8_t kStreams[] = {1, 1, 2, 2, 3, 4, 5, 5};
  // Streams plus coupled streams equal the channel count, as a coupled stream decodes to two
  // channels: 6 channels are 4 streams, 2 of them coupled.
  constexpr std::uint8_t kCoupled[] = {0, 1, 1, 2, 2, 2, 2, 3};
  OpusChannelMapping table;
  // The clamp keeps the lookup inside the arrays; the mapping below still gets one entry for each
  // channel asked for.
  const std::size_t i = std::clamp<std::size_t>(channels, 1, 8) - 1;
  table.streamCount = kStreams[i];
  table.coupledCount = kCoupled[i];
  for (std::uint8_t c = 0; c < channels; ++c) table.mapping.push_back(c);
  return table;
}

Bytes encodeOpusHead(const OpusHead& head) {
  Bytes out;
  putText(out, head.magic);
  out.push_back(head.version);
  out.push_back(head.channels);
  putLe(out, head.preSkip, 2);
  putLe(out, head.inputSampleRate, 4);
  // A negative gain is written in two's complement: -256 becomes 0xff00, bytes 00 ff.
  putLe(out, static_cast<std::uint16_t>(head.outputGain), 2);
  out.push_back(head.mappingFamily);
  if (head.mappingTable) {
    out.push_back(head.mappingTable->streamCount);
    out.push_back(head.mappingTable->coupledCount);
    out.insert(out.end(), head.mappingTable->mapping.begin(), head.mappingTable->mapping.end());
  }
  return out;
}

Bytes encodeOpusTags(const OpusTags& tags) {
  Bytes out;
  putText(out, tags.magic);
  // This and the comment lengths below count bytes, not characters.
  putLe(out, tags.vendor.size(), 4);
  putText(out, tags.vendor);
  putLe(out, tags.comments.size(), 4);
  for (const auto& comment : tags.comments) {
    putLe(out, comment.size(), 4);
    putText(out, comment);
  }
  return out;
}

std::uint8_t opusToc(std::uint8_t config, bool stereo, std::uint8_t frameCountCode) {
  // The masks keep a value that is too large out of the neighbouring fields. Configuration 31 with
  // code 0 gives 0xf8 in mono and 0xfc in stereo.
  return static_cast<std::uint8_t>(((config & 0x1f) << 3) | (stereo ? 0x04 : 0) | (frameCountCode & 0x03));
}

Bytes opusAudioPacket(std::uint8_t toc, std::size_t size, std::uint32_t seed) {
  Bytes out;
  if (size == 0) return out;
  out.push_back(toc);
  // Unsigned arithmetic wraps, so a seed gives the same filler everywhere, and a shorter packet is
  // a prefix of a longer one with the same TOC and seed.
  std::uint32_t x = seed * 2654435761u + 0x12345u;
  for (std::size_t i = 1; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<std::uint8_t>(x));
  }
  return out;
}

Result<std::vector<OggPage>> oggOpusPages(const OggOpusOptions& o) {
  if (o.mappingFamily == 0 && (o.channels < 1 || o.channels > 2)) return fail("ogg fixture: family 0 takes 1 or 2 channels");
  if (o.mappingFamily == 1 && (o.channels < 1 || o.channels > 8)) return fail("ogg fixture: family 1 takes 1 to 8 channels");
  if (o.mappingFamily > 1) return fail("ogg fixture: only mapping families 0 and 1 are made here");
  // An empty packet would have no TOC byte, and a group size of 0 would never match below, so all
  // audio would land in one group.
  if (o.packetSize == 0 || o.packetsPerPage == 0) return fail("ogg fixture: packets and pages must not be empty");

  OpusHead head;
  head.channels = o.channels;
  head.preSkip = o.preSkip;
  head.inputSampleRate = o.inputSampleRate;
  head.outputGain = o.outputGain;
  head.mappingFamily = o.mappingFamily;
  if (o.mappingFamily == 1) head.mappingTable = opusVorbisMapping(o.channels);
  OpusTags tags;
  tags.vendor = o.vendor;
  tags.comments = o.comments;

  std::vector<OggPage> pages;
  auto append = [&](std::span<const OggPacket> packets) {
    // Starting from the pages made so far keeps the sequence numbers running across calls. Each
    // call also closes its last page, so the two headers and the audio groups never share one.
    auto more = oggPaginate(packets, {o.serial, static_cast<std::uint32_t>(pages.size()), 255});
    pages.insert(pages.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  const OggPacket headPacket{encodeOpusHead(head), 0};
  append({&headPacket, 1});
  const OggPacket tagsPacket{encodeOpusTags(tags), 0};
  append({&tagsPacket, 1});

  // The first stream of a family-1 stream is a coupled (stereo) one whenever there are any.
  const bool stereo = o.mappingFamily == 0 ? o.channels == 2 : opusVorbisMapping(o.channels).coupledCount > 0;
  const std::uint8_t toc = opusToc(kOpusCeltFullband20ms, stereo, 0);
  // 48 samples per millisecond, plus the pre-skip that a player discards. The defaults give 312 +
  // 48000 = 48312, which rounds up to 51 packets; these hold 48960 samples, and the last granule
  // is cut to 48312.
  const std::uint64_t total = std::uint64_t{o.preSkip} + std::uint64_t{o.durationMs} * 48;
  const std::uint64_t count = (total + kOpusSamplesPer20ms - 1) / kOpusSamplesPer20ms;
  std::vector<OggPacket> group;
  for (std::uint64_t k = 1; k <= count; ++k) {
    group.push_back({opusAudioPacket(toc, o.packetSize, static_cast<std::uint32_t>(k)),
                     std::min(k * kOpusSamplesPer20ms, total)});
    // A group can still need several pages: 50 packets of 1275 bytes have 6 lacing values each,
    // 300 in all, so oggPaginate splits them after 255.
    if (group.size() == o.packetsPerPage || k == count) {
      append(group);
      group.clear();
    }
  }
  // Set last, when the final page is known. If duration and pre-skip are both 0 there is no audio,
  // and the end flag goes on the last tags page.
  pages.front().headerType |= kOggBos;
  pages.back().headerType |= kOggEos;
  return pages;
}

Result<Bytes> makeOggOpus(const OggOpusOptions& options) {
  auto pages = oggOpusPages(options);
  if (!pages) return fail(pages.error());
  return encodeOggPages(*pages);
}

}  // namespace mervik::test
