/*
 * Builds small sample files in memory and returns their bytes as strings: PNG, animated PNG, WebP,
 * PDF, Ogg Opus and MP4. The public functions at the end clamp their numeric arguments, then
 * assemble the format from the byte, bit and container helpers above them. Only the PNG
 * compression and checksum come from zlib. The MP4 path is the longest: pictures are written bit
 * by bit, wrapped as NAL units, given length prefixes, and indexed by a movie header that is built
 * twice to learn its own size. No clock or random source is used.
 */
#include "devserver/demo/media_samples.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include <zlib.h>

namespace mervik::devserver {

namespace {

// --- byte writing

void be16(std::string& out, std::uint32_t v) {
  // Shifts and masks fix the byte order whatever the host's is. PNG and MP4 fields are big-endian;
  // Ogg and RIFF fields go through the le* versions.
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
void be32(std::string& out, std::uint32_t v) {
  be16(out, v >> 16);
  be16(out, v & 0xFFFF);
}
void le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, std::uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}
void le64(std::string& out, std::uint64_t v) {
  le32(out, static_cast<std::uint32_t>(v));
  le32(out, static_cast<std::uint32_t>(v >> 32));
}

// Rounds and clamps before the cast, which would otherwise wrap: 255.6 rounds to 256 and is stored
// as 255, not 0.
std::uint8_t clampByte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// --- PNG and APNG

void pngChunk(std::string& out, std::string_view type, const std::string& data) {
  // The length counts the data alone, but the checksum covers the type and the data, which is why
  // the two are joined in body first.
  be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string deflated(const std::string& raw) {
  // compressBound gives the worst-case size, so the buffer can't be too small. compress2 then
  // overwrites size with the real length, and the string is cut to it.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

// Colour type 2 is RGB with three bytes per pixel and 6 is RGBA with four; it must agree with the
// channels passed to filteredRows.
std::string ihdr(int width, int height, int colorType) {
  std::string d;
  be32(d, static_cast<std::uint32_t>(width));
  be32(d, static_cast<std::uint32_t>(height));
  d.push_back(8);  // bit depth
  d.push_back(static_cast<char>(colorType));
  d.append(3, '\0');  // compression, filter, interlace
  return d;
}

// Rows of `channels` bytes per pixel, each with the "Up" filter (the difference to the row
// above), which gradients compress well under.
std::string filteredRows(const std::vector<std::uint8_t>& pixels, int width, int height, int channels) {
  const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  std::string raw;
  raw.reserve((stride + 1) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    // Each row starts with its filter type. The first has no row above it, so it is stored as is
    // under type 0.
    raw.push_back(y == 0 ? 0 : 2);
    for (std::size_t i = 0; i < stride; ++i) {
      const std::uint8_t v = pixels[static_cast<std::size_t>(y) * stride + i];
      const std::uint8_t above = y == 0 ? 0 : pixels[static_cast<std::size_t>(y - 1) * stride + i];
      // The difference wraps modulo 256, as the decoder's addition does: 10 below 250 is stored as
      // 16, and 250 + 16 = 266 comes back as 10.
      raw.push_back(static_cast<char>(static_cast<std::uint8_t>(v - above)));
    }
  }
  return raw;
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Draws an RGBA disc whose edge fades over one pixel: at a distance equal to the radius alpha is
// 0.5, stored as 128. The colour is written to transparent pixels as well, so only alpha varies
// across the frame.
std::vector<std::uint8_t> discFrame(int side, double radius, Rgb color) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4, 0);
  // The centre lies between pixels when side is even, which keeps the disc symmetric: side 4 gives
  // 1.5.
  const double c = (side - 1) / 2.0;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double d = std::hypot(x - c, y - c);
      const double alpha = std::clamp(radius - d + 0.5, 0.0, 1.0);
      auto* p = &px[(static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)) * 4];
      p[0] = color.r;
      p[1] = color.g;
      p[2] = color.b;
      p[3] = clampByte(alpha * 255);
    }
  }
  return px;
}

// --- WebP (lossless): bits least significant first

class LsbBits {
 public:
  // Fills each byte from its lowest bit up, taking the lowest bit of value first. From an empty
  // buffer, put(1, 1), put(0, 1), put(1, 1) give the byte 0x05.
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1U) bytes_.back() = static_cast<char>(bytes_.back() | (1 << used_));
      used_ = (used_ + 1) % 8;
    }
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  // Bits taken in the last byte. Zero means that byte is full or there is none yet, so the next
  // bit starts a new one.
  int used_ = 0;
};

// --- H.264: bits most significant first, Exp-Golomb codes

class MsbBits {
 public:
  // Sends the highest of the count bits first, so put(5, 3) into an empty buffer gives 0xA0.
  void put(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1U);
  }
  void bit(std::uint32_t b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> used_));
    used_ = (used_ + 1) % 8;
  }
  // Writes v + 1 in binary after as many zeros as it has bits below its top one. For v = 7, x is 8
  // and length is 3, giving 0001000; for v = 0 the code is a single 1.
  void ue(std::uint32_t v) {
    const std::uint32_t x = v + 1;
    int length = 0;
    while ((x >> length) > 1) ++length;
    put(0, length);
    put(x, length + 1);
  }
  // Maps signed values onto ue codes by size: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
  void se(std::int32_t v) { ue(v <= 0 ? static_cast<std::uint32_t>(-2 * v) : static_cast<std::uint32_t>(2 * v - 1)); }
  void align() {
    while (used_ != 0) bit(0);
  }
  // Ends a payload with a 1 bit and zeros up to the byte edge, so a decoder can tell padding from
  // data. On an aligned buffer this adds a whole byte, 0x80.
  void trailing() {
    bit(1);
    align();
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  int used_ = 0;
};

// A NAL unit: its header byte and the payload with start-code emulation prevented.
std::string nalUnit(int refIdc, int type, const std::string& rbsp) {
  std::string out;
  // For example, refIdc 3 with type 7 gives 0x67, and with type 5 gives 0x65.
  out.push_back(static_cast<char>((refIdc << 5) | type));
  int zeros = 0;
  for (char ch : rbsp) {
    const auto c = static_cast<std::uint8_t>(ch);
    // Two zeros followed by a byte of 3 or less would look like a start code or an escape, so a 3
    // goes in between: 00 00 01 becomes 00 00 03 01. The count restarts there, and the current
    // byte is then counted anew, so four zeros become 00 00 03 00 00.
    if (zeros >= 2 && c <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(ch);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Profile and level are written both in the sequence parameters and in the avcC box of movieBox,
// and the two places must agree.
constexpr int kProfileBaseline = 66;
constexpr int kLevel = 30;

std::string sequenceParameters(int width, int height) {
  MsbBits b;
  b.put(kProfileBaseline, 8);
  b.put(0xC0, 8);  // constrained baseline
  b.put(kLevel, 8);
  b.ue(0);  // seq_parameter_set_id
  b.ue(0);  // log2_max_frame_num_minus4
  b.ue(2);  // pic_order_cnt_type: order follows decoding
  b.ue(1);  // max_num_ref_frames
  b.bit(0);  // gaps_in_frame_num_value_allowed_flag
  // Sizes are stored as macroblocks minus one, so 160 by 96 gives 9 and 5. Both sides must be
  // multiples of 16 and at least 16, which sampleMp4 ensures.
  b.ue(static_cast<std::uint32_t>(width / 16 - 1));
  b.ue(static_cast<std::uint32_t>(height / 16 - 1));
  b.bit(1);  // frame_mbs_only_flag
  b.bit(1);  // direct_8x8_inference_flag
  b.bit(0);  // frame_cropping_flag
  b.bit(0);  // vui_parameters_present_flag
  b.trailing();
  return nalUnit(3, 7, b.bytes());
}

std::string pictureParameters() {
  MsbBits b;
  b.ue(0);   // pic_parameter_set_id
  b.ue(0);   // seq_parameter_set_id
  b.bit(0);  // CAVLC
  b.bit(0);  // bottom_field_pic_order_in_frame_present_flag
  b.ue(0);   // num_slice_groups_minus1
  b.ue(0);   // num_ref_idx_l0_default_active_minus1
  b.ue(0);   // num_ref_idx_l1_default_active_minus1
  b.bit(0);  // weighted_pred_flag
  b.put(0, 2);  // weighted_bipred_idc
  b.se(0);   // pic_init_qp_minus26
  b.se(0);   // pic_init_qs_minus26
  b.se(0);   // chroma_qp_index_offset
  // Must stay 1: it is what makes the slice header carry the deblocking field that pictureSlice
  // writes.
  b.bit(1);  // deblocking_filter_control_present_flag
  b.bit(0);  // constrained_intra_pred_flag
  b.bit(0);  // redundant_pic_cnt_present_flag
  b.trailing();
  return nalUnit(3, 8, b.bytes());
}

struct Yuv {
  std::uint8_t y, u, v;
};

// Converts to limited-range YUV: black gives 16, 128, 128 and white gives a luma of 235.
Yuv toYuv(Rgb c) {
  const double y = 16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b;
  const double u = 128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b;
  const double v = 128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b;
  // Kept inside the video range: no sample is 0, as older decoders demand of raw samples.
  auto range = [](double s) { return static_cast<std::uint8_t>(std::clamp(std::lround(s), 16L, 240L)); };
  return {range(y), range(u), range(v)};
}

// One intra picture whose macroblocks are all stored uncompressed (I_PCM): colour bars shifted
// by `shift` pixels.
std::string pictureSlice(int width, int height, int index, int shift) {
  static constexpr std::array<Rgb, 6> kBars = {{{235, 80, 60}, {250, 190, 60}, {90, 200, 110},
                                                {70, 170, 230}, {120, 100, 220}, {230, 110, 190}}};
  auto colorAt = [&](int x) {
    // Splits the width into six bars and wraps past the right edge. With width 160, shift 80 and x
    // = 100, 180 * 6 / 160 is 6, which wraps to bar 0.
    const int bar = ((x + shift) * static_cast<int>(kBars.size()) / width) % static_cast<int>(kBars.size());
    return toYuv(kBars[static_cast<std::size_t>(bar)]);
  };
  MsbBits b;
  b.ue(0);  // first_mb_in_slice
  b.ue(7);  // slice_type: I, as every slice of the picture
  b.ue(0);  // pic_parameter_set_id
  // Four bits wide because the sequence parameters set log2_max_frame_num_minus4 to 0. The value
  // stays 0 since each picture is an IDR picture.
  b.put(0, 4);  // frame_num
  b.ue(static_cast<std::uint32_t>(index % 2));  // idr_pic_id differs from the previous picture's
  b.bit(0);  // no_output_of_prior_pics_flag
  b.bit(0);  // long_term_reference_flag
  b.se(0);   // slice_qp_delta
  b.ue(1);   // disable_deblocking_filter_idc: off
  for (int my = 0; my < height / 16; ++my) {
    for (int mx = 0; mx < width / 16; ++mx) {
      b.ue(25);  // mb_type I_PCM
      // Raw samples must begin on a byte boundary. The 384 sample bytes keep the stream aligned,
      // so each later macroblock adds 2 bytes of type and padding before its own samples.
      b.align();
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          // A light shade towards the bottom keeps the frame from being flat.
          const int luma = colorAt(mx * 16 + x).y - (my * 16 + y) * 24 / height;
          // The shade grows from 0 at the top to 23 on row 95 of a 96-row picture; the lower bound
          // keeps dark bars inside the video range.
          b.put(static_cast<std::uint32_t>(std::max(16, luma)), 8);
        }
      }
      // Chroma has half the resolution both ways: 8 by 8 samples of u, then the same of v. Each
      // takes the colour of the left pixel of its pair, and y is not needed because the bars are
      // vertical.
      for (int plane = 0; plane < 2; ++plane) {
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) {
            const Yuv c = colorAt(mx * 16 + x * 2);
            b.put(plane == 0 ? c.u : c.v, 8);
          }
        }
      }
    }
  }
  b.trailing();
  return nalUnit(3, 5, b.bytes());
}

std::string box(std::string_view type, const std::string& content) {
  std::string out;
  // The size field counts the box's own 8 header bytes, so an empty box says 8.
  be32(out, static_cast<std::uint32_t>(content.size() + 8));
  out += type;
  out += content;
  return out;
}
std::string fullBox(std::string_view type, std::uint32_t versionAndFlags, const std::string& content) {
  std::string body;
  // The top byte is the version and the lower 24 bits are flags.
  be32(body, versionAndFlags);
  return box(type, body + content);
}
std::string unityMatrix() {
  std::string m;
  // The first two diagonal entries are 16.16 fixed point and the last is 2.30, so 0x00010000 and
  // 0x40000000 both mean 1.0.
  for (std::uint32_t v : {0x00010000U, 0U, 0U, 0U, 0x00010000U, 0U, 0U, 0U, 0x40000000U}) be32(m, v);
  return m;
}

std::string movieBox(int width, int height, int frames, int fps, const std::vector<std::string>& samples,
                     const std::string& sps, const std::string& pps, std::uint32_t dataOffset) {
  // A frame lasts 1000 ticks at any rate. For 30 frames at 10 fps the track has 10000 ticks a
  // second and lasts 30000, while the movie counts milliseconds and gets 3000; both are 3 seconds.
  const std::uint32_t timescale = static_cast<std::uint32_t>(fps) * 1000;
  const std::uint32_t duration = static_cast<std::uint32_t>(frames) * 1000;
  const std::uint32_t movieDuration = static_cast<std::uint32_t>(frames) * 1000 / static_cast<std::uint32_t>(fps);

  std::string mvhd;
  be32(mvhd, 0);
  be32(mvhd, 0);
  be32(mvhd, 1000);
  be32(mvhd, movieDuration);
  be32(mvhd, 0x00010000);  // rate
  be16(mvhd, 0x0100);      // volume
  mvhd.append(10, '\0');
  mvhd += unityMatrix();
  mvhd.append(24, '\0');
  be32(mvhd, 2);  // next_track_ID

  std::string tkhd;
  be32(tkhd, 0);
  be32(tkhd, 0);
  be32(tkhd, 1);  // track_ID
  be32(tkhd, 0);
  be32(tkhd, movieDuration);
  tkhd.append(8, '\0');
  be16(tkhd, 0);  // layer
  be16(tkhd, 0);  // alternate_group
  be16(tkhd, 0);  // volume
  be16(tkhd, 0);
  tkhd += unityMatrix();
  // The display size is 16.16 fixed point, so 160 becomes 0x00A00000.
  be32(tkhd, static_cast<std::uint32_t>(width) << 16);
  be32(tkhd, static_cast<std::uint32_t>(height) << 16);

  std::string mdhd;
  be32(mdhd, 0);
  be32(mdhd, 0);
  be32(mdhd, timescale);
  be32(mdhd, duration);
  // Three letters of five bits, each less 0x60: 21, 14 and 4 pack into 0x55C4.
  be16(mdhd, 0x55C4);  // "und"
  be16(mdhd, 0);

  std::string hdlr;
  be32(hdlr, 0);
  hdlr += "vide";
  hdlr.append(12, '\0');
  hdlr += std::string("VideoHandler", 12) + '\0';

  std::string vmhd;
  be16(vmhd, 0);
  vmhd.append(6, '\0');

  std::string dref;
  be32(dref, 1);
  // Flag 1 says the media is in this same file, so the box carries no address.
  dref += fullBox("url ", 1, {});

  std::string avcc;
  avcc.push_back(1);
  avcc.push_back(static_cast<char>(kProfileBaseline));
  avcc.push_back(static_cast<char>(0xC0));
  avcc.push_back(static_cast<char>(kLevel));
  // The low two bits hold the length size minus one. They must match the be32 prefix that
  // sampleMp4 puts before each NAL unit.
  avcc.push_back(static_cast<char>(0xFF));  // four-byte NAL lengths
  avcc.push_back(static_cast<char>(0xE1));  // one sequence parameter set
  be16(avcc, static_cast<std::uint32_t>(sps.size()));
  avcc += sps;
  avcc.push_back(1);
  be16(avcc, static_cast<std::uint32_t>(pps.size()));
  avcc += pps;

  std::string avc1;
  avc1.append(6, '\0');
  be16(avc1, 1);  // data_reference_index
  avc1.append(16, '\0');
  be16(avc1, static_cast<std::uint32_t>(width));
  be16(avc1, static_cast<std::uint32_t>(height));
  be32(avc1, 0x00480000);
  be32(avc1, 0x00480000);
  be32(avc1, 0);
  be16(avc1, 1);  // frame_count
  avc1.append(32, '\0');
  be16(avc1, 0x0018);
  be16(avc1, 0xFFFF);
  avc1 += box("avcC", avcc);

  std::string stsd;
  be32(stsd, 1);
  stsd += box("avc1", avc1);
  std::string stts;
  be32(stts, 1);
  be32(stts, static_cast<std::uint32_t>(frames));
  be32(stts, 1000);
  std::string stsc;
  // One entry: from chunk 1 on, a chunk holds all the frames and uses sample description 1. That
  // fits mdat, where the samples lie back to back.
  be32(stsc, 1);
  be32(stsc, 1);
  be32(stsc, static_cast<std::uint32_t>(frames));
  be32(stsc, 1);
  std::string stsz;
  // A common size of 0 tells the reader to use the table of single sizes that follows.
  be32(stsz, 0);
  be32(stsz, static_cast<std::uint32_t>(samples.size()));
  for (const auto& s : samples) be32(stsz, static_cast<std::uint32_t>(s.size()));
  std::string stco;
  be32(stco, 1);
  // Counted from the start of the file to the first sample, not to the mdat box header.
  be32(stco, dataOffset);

  // No sync sample table is written, which declares each sample a place to start decoding; that
  // holds because the pictures are all IDR.
  const std::string stbl = box("stbl", fullBox("stsd", 0, stsd) + fullBox("stts", 0, stts) + fullBox("stsc", 0, stsc) +
                                           fullBox("stsz", 0, stsz) + fullBox("stco", 0, stco));
  const std::string minf = box("minf", fullBox("vmhd", 1, vmhd) + box("dinf", fullBox("dref", 0, dref)) + stbl);
  const std::string mdia = box("mdia", fullBox("mdhd", 0, mdhd) + fullBox("hdlr", 0, hdlr) + minf);
  const std::string trak = box("trak", fullBox("tkhd", 3, tkhd) + mdia);
  return box("moov", fullBox("mvhd", 0, mvhd) + trak);
}

// --- Ogg

std::uint32_t oggCrc(const std::string& page) {
  // The table is built once, on the first call. This checksum runs from the top bit, starts at 0
  // and has no final inversion, so zlib's crc32 can't stand in for it.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000U) ? (r << 1) ^ 0x04C11DB7U : r << 1;
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (char c : page) crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<std::uint8_t>(c)) & 0xFF];
  return crc;
}

// One Ogg page holding `packets` whole (each under 255 bytes).
std::string oggPage(int headerType, std::uint64_t granule, std::uint32_t serial, std::uint32_t sequence,
                    const std::vector<std::string>& packets) {
  std::string page = "OggS";
  page.push_back(0);
  page.push_back(static_cast<char>(headerType));
  le64(page, granule);
  le32(page, serial);
  le32(page, sequence);
  le32(page, 0);  // checksum, filled in below
  page.push_back(static_cast<char>(packets.size()));
  // One length byte per packet works only below 255, as a longer packet would need several. The
  // packet count is a single byte too, so a page takes at most 255.
  for (const auto& p : packets) page.push_back(static_cast<char>(p.size()));
  for (const auto& p : packets) page += p;
  const std::uint32_t crc = oggCrc(page);
  // The checksum is taken while its own field is zero, then stored little-endian over that field.
  // It starts at 4 + 1 + 1 + 8 + 4 + 4 = 22.
  for (int i = 0; i < 4; ++i) page[22 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return page;
}

}  // namespace

std::string samplePng(int width, int height, Rgb top, Rgb bottom) {
  width = std::clamp(width, 1, 2048);
  height = std::clamp(height, 1, 2048);
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  // The sun scales with the picture: at 480 by 320 its centre is (345.6, 121.6) and its radius
  // 44.8.
  const double sunX = width * 0.72;
  const double sunY = height * 0.38;
  const double sunR = std::min(width, height) * 0.14;
  for (int y = 0; y < height; ++y) {
    // A picture one row high would divide by zero here, so it takes the top colour.
    const double t = height > 1 ? static_cast<double>(y) / (height - 1) : 0.0;
    for (int x = 0; x < width; ++x) {
      double r = top.r + (bottom.r - top.r) * t;
      double g = top.g + (bottom.g - top.g) * t;
      double b = top.b + (bottom.b - top.b) * t;
      const double sun = std::clamp(sunR - std::hypot(x - sunX, y - sunY) + 0.5, 0.0, 1.0);
      r += (255 - r) * sun;
      g += (214 - g) * sun;
      b += (120 - b) * sun;
      // Hills along the bottom third.
      if (y > height * (0.75 + 0.08 * std::sin(x * 6.0 / width))) {
        // Green keeps the largest share, which tints the dark slope green. At height 320 the ridge
        // waves around row 240 by up to 25.6 rows.
        r *= 0.45;
        g *= 0.6;
        b *= 0.4;
      }
      auto* p = &px[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3];
      p[0] = clampByte(r);
      p[1] = clampByte(g);
      p[2] = clampByte(b);
    }
  }
  std::string out = kPngSignature;
  pngChunk(out, "IHDR", ihdr(width, height, 2));
  pngChunk(out, "IDAT", deflated(filteredRows(px, width, height, 3)));
  pngChunk(out, "IEND", {});
  return out;
}

std::string sampleApng(int side, int frames, Rgb color) {
  side = std::clamp(side, 1, 512);
  frames = std::clamp(frames, 1, 16);
  std::string out = kPngSignature;
  pngChunk(out, "IHDR", ihdr(side, side, 6));
  std::string actl;
  be32(actl, static_cast<std::uint32_t>(frames));
  be32(actl, 0);  // loop for ever
  pngChunk(out, "acTL", actl);
  std::uint32_t sequence = 0;
  for (int f = 0; f < frames; ++f) {
    // Dividing by frames, not frames - 1, keeps the last frame from repeating the first when it
    // loops. Four frames give radii of 0.3, 0.42, 0.3 and 0.18 of the side.
    const double phase = frames > 1 ? static_cast<double>(f) / frames : 0.0;
    const double radius = side * (0.3 + 0.12 * std::sin(phase * 2 * 3.14159265358979));
    const std::string data = deflated(filteredRows(discFrame(side, radius, color), side, side, 4));
    std::string fctl;
    // One counter numbers the fcTL and fdAT chunks together, and IDAT takes no number: three
    // frames use 0 for the first fcTL, then 1 and 2, then 3 and 4.
    be32(fctl, sequence++);
    be32(fctl, static_cast<std::uint32_t>(side));
    be32(fctl, static_cast<std::uint32_t>(side));
    be32(fctl, 0);
    be32(fctl, 0);
    be16(fctl, 1);   // delay: 1/10 s
    be16(fctl, 10);
    fctl.push_back(1);  // dispose to transparent
    fctl.push_back(0);  // draw over nothing
    pngChunk(out, "fcTL", fctl);
    // The first frame is stored as the ordinary image, so a viewer that knows only plain PNG still
    // shows it.
    if (f == 0) {
      pngChunk(out, "IDAT", data);
    } else {
      std::string fdat;
      be32(fdat, sequence++);
      pngChunk(out, "fdAT", fdat + data);
    }
  }
  pngChunk(out, "IEND", {});
  return out;
}

std::string sampleWebp(int side, Rgb color) {
  // The size minus one is stored in 14 bits, so 16384 is the largest side that fits.
  side = std::clamp(side, 1, 16384);
  LsbBits b;
  b.put(0x2F, 8);  // lossless signature
  b.put(static_cast<std::uint32_t>(side - 1), 14);
  b.put(static_cast<std::uint32_t>(side - 1), 14);
  b.put(0, 1);  // no alpha
  b.put(0, 3);  // version
  b.put(0, 1);  // no transform
  b.put(0, 1);  // no colour cache
  b.put(0, 1);  // one set of prefix codes for the whole image
  // Five prefix codes (green, red, blue, alpha, distance), each a single symbol: every pixel
  // then takes no bits at all.
  for (std::uint32_t symbol : {std::uint32_t{color.g}, std::uint32_t{color.r}, std::uint32_t{color.b}, 255U}) {
    // Each of these codes takes 11 bits. With the 43 header bits and 4 for the distance code, the
    // image comes to 91 bits, or 12 bytes, whatever the side.
    b.put(1, 1);  // simple code
    b.put(0, 1);  // one symbol
    b.put(1, 1);  // of eight bits
    b.put(symbol, 8);
  }
  b.put(1, 1);
  b.put(0, 1);
  b.put(0, 1);  // distance symbol 0, one bit
  b.put(0, 1);
  std::string data = b.bytes();
  std::string chunk = "VP8L";
  le32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk += data;
  // A chunk of odd length is padded to an even one. The pad byte is left out of the chunk's own
  // size but counted in the RIFF size below.
  if (data.size() % 2 != 0) chunk.push_back(0);
  std::string out = "RIFF";
  le32(out, static_cast<std::uint32_t>(chunk.size() + 4));
  out += "WEBP";
  out += chunk;
  return out;
}

std::string samplePdf(std::string_view title, const std::vector<std::string>& lines) {
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
      // Works on bytes, so a Cyrillic letter, two bytes in UTF-8, turns into two question marks.
      // Control characters are replaced as well.
      out.push_back(static_cast<unsigned char>(c) < 0x80 && c >= 0x20 ? c : '?');
    }
    return out;
  };
  std::string content = "BT\n/F1 22 Tf\n72 760 Td\n(" + escaped(title) + ") Tj\n/F1 12 Tf\n0 -34 Td\n16 TL\n";
  // The ' operator moves down by the 16-point leading before it shows the text, so the first line
  // lands at 760 - 34 - 16 = 710 and an empty one still takes its space.
  for (const auto& line : lines) content += "(" + escaped(line) + ") '\n";
  content += "ET\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  };
  // The four bytes above 0x7F in the comment mark the file as binary for tools that would
  // otherwise treat it as text.
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, since the cross-reference table must point at its first
    // byte. Object numbers are the index plus one, and the references inside the objects rely on
    // this order.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[24];
    // An entry must be exactly 20 bytes, which is why a space stands before the newline: 10 + 1 +
    // 5 + 1 + 1 + 2.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

std::string sampleVoice(int seconds) {
  seconds = std::clamp(seconds, 1, 60);
  constexpr std::uint32_t kSerial = 0x4D657276;  // "Merv"
  constexpr std::uint32_t kPreSkip = 312;
  constexpr int kPacketsPerSecond = 50;          // 20 ms each
  constexpr int kPacketsPerPage = 50;

  std::string head = "OpusHead";
  head.push_back(1);  // version
  head.push_back(1);  // mono
  le16(head, kPreSkip);
  le32(head, 48000);
  le16(head, 0);      // gain
  head.push_back(0);  // mapping family
  std::string tags = "OpusTags";
  const std::string vendor = "mervik-devserver";
  le32(tags, static_cast<std::uint32_t>(vendor.size()));
  tags += vendor;
  le32(tags, 0);

  // Header type 2 marks the first page of the stream. The two header packets get pages of their
  // own with position 0, so audio pages start at sequence 2.
  std::string out = oggPage(2, 0, kSerial, 0, {head});
  out += oggPage(0, 0, kSerial, 1, {tags});
  // Each packet is a lone table-of-contents byte (CELT, full band, 20 ms, one frame) with an
  // empty frame, which decoders play as silence.
  const int total = seconds * kPacketsPerSecond;
  std::uint32_t sequence = 2;
  for (int done = 0; done < total;) {
    const int n = std::min(kPacketsPerPage, total - done);
    done += n;
    // The position is the count of 48 kHz samples at the page's end, pre-skip included; 20 ms is
    // 960 samples. Three seconds end at 312 + 150 * 960 = 144312.
    const std::uint64_t granule = kPreSkip + static_cast<std::uint64_t>(done) * 960;
    // Type 4 marks the last page, the one that brings done up to total.
    out += oggPage(done == total ? 4 : 0, granule, kSerial, sequence++, std::vector<std::string>(static_cast<std::size_t>(n), "\xF8"));
  }
  return out;
}

std::string sampleMp4(int width, int height, int frames, int fps) {
  // Rounds down to whole macroblocks, then clamps: 100 becomes 96, while 10 becomes 0 and is
  // raised to 16.
  width = std::clamp(width / 16 * 16, 16, 256);
  height = std::clamp(height / 16 * 16, 16, 256);
  frames = std::clamp(frames, 1, 300);
  fps = std::clamp(fps, 1, 60);
  const std::string sps = sequenceParameters(width, height);
  const std::string pps = pictureParameters();
  std::vector<std::string> samples;
  std::string mdat;
  for (int i = 0; i < frames; ++i) {
    // The shift stays below the width, so the bars move almost one full turn and the clip loops:
    // with width 160, frame 29 of 30 is shifted by 154.
    const std::string nal = pictureSlice(width, height, i, i * width / frames);
    std::string sample;
    // Inside MP4 a NAL unit is preceded by its length, not by a start code.
    be32(sample, static_cast<std::uint32_t>(nal.size()));
    sample += nal;
    mdat += sample;
    samples.push_back(std::move(sample));
  }
  std::string ftyp = "isom";
  be32(ftyp, 0x200);
  ftyp += "isomiso2avc1mp41";
  const std::string ftypBox = box("ftyp", ftyp);
  // The movie header goes first so a player can start before the data; its size does not
  // depend on the offset it holds.
  const std::size_t moovSize = movieBox(width, height, frames, fps, samples, sps, pps, 0).size();
  // The extra 8 skips the mdat box header, so the offset points at the first sample's length
  // prefix.
  const auto offset = static_cast<std::uint32_t>(ftypBox.size() + moovSize + 8);
  return ftypBox + movieBox(width, height, frames, fps, samples, sps, pps, offset) + box("mdat", mdat);
}

}  // namespace mervik::devserver
