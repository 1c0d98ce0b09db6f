#include "core/attachment/voice_check.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace mervik {
namespace {

constexpr std::size_t kPageHeaderSize = 27;  // up to and including the segment count
constexpr std::size_t kFirstPageSize = 47;   // the header, one lacing value and the OpusHead
constexpr std::uint8_t kBeginOfStream = 2;
constexpr std::uint8_t kEndOfStream = 4;

// Buffered reading of a ByteReader through a fixed buffer. Every failure of the underlying
// reader, and every end of stream before the bytes asked for, makes the read fail.
class BufferedStream {
 public:
  explicit BufferedStream(const ByteReader& read) : read_(read) {}

  // Reads exactly out.size() bytes.
  bool readFull(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      if (!fill()) return false;
      const std::size_t n = std::min(out.size(), end_ - pos_);
      std::memcpy(out.data(), buffer_.data() + pos_, n);
      pos_ += n;
      out = out.subspan(n);
    }
    return true;
  }

  // Skips exactly `count` bytes.
  bool skip(std::size_t count) {
    while (count > 0) {
      if (!fill()) return false;
      const std::size_t n = std::min(count, end_ - pos_);
      pos_ += n;
      count -= n;
    }
    return true;
  }

  // True when the stream ends here: no byte left and the reader reports the end (not an error).
  bool atCleanEnd() { return !fill() && !failed_; }

 private:
  // Makes at least one byte available; false at the end of the stream or on a read error.
  bool fill() {
    if (pos_ < end_) return true;
    if (failed_ || ended_) return false;
    auto n = read_(std::span<std::uint8_t>(buffer_));
    if (!n || *n > buffer_.size()) {
      failed_ = true;
      return false;
    }
    if (*n == 0) {
      ended_ = true;
      return false;
    }
    pos_ = 0;
    end_ = *n;
    return true;
  }

  const ByteReader& read_;
  std::array<std::uint8_t, kVoiceReadBuffer> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
  bool ended_ = false;
};

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32; }

bool hasText(const std::uint8_t* p, std::string_view text) { return std::memcmp(p, text.data(), text.size()) == 0; }

// The fields of an Ogg page header (RFC 3533): capture pattern at 0, version at 4, header type
// at 5, granule position at 6, serial number at 14, sequence number at 18, checksum at 22,
// segment count at 26.
bool pageStart(const std::uint8_t* header) { return hasText(header, "OggS") && header[4] == 0; }

bool firstPageValid(const std::array<std::uint8_t, kFirstPageSize>& page) {
  if (!pageStart(page.data()) || page[5] != kBeginOfStream) return false;
  if (page[26] != 1 || page[27] != 19) return false;
  // The OpusHead (RFC 7845): magic, version, channel count, pre-skip, input rate, output gain,
  // channel mapping family.
  const std::uint8_t* head = page.data() + 28;
  return hasText(head, "OpusHead") && head[8] == 1 && (head[9] == 1 || head[9] == 2) && head[18] == 0;
}

}  // namespace

bool ValidVoice(const ByteReader& read) {
  BufferedStream stream(read);
  std::array<std::uint8_t, kFirstPageSize> first{};
  if (!stream.readFull(first) || !firstPageValid(first)) return false;
  const std::uint32_t serial = le32(first.data() + 14);

  std::array<std::uint8_t, kPageHeaderSize> header{};
  std::array<std::uint8_t, 255> lacing{};
  for (std::uint32_t number = 1;; ++number) {
    if (!stream.readFull(header)) return false;
    if (!pageStart(header.data()) || le32(header.data() + 14) != serial || le32(header.data() + 18) != number) {
      return false;
    }
    const std::span<std::uint8_t> segments(lacing.data(), header[26]);
    if (!stream.readFull(segments)) return false;
    std::size_t bodySize = 0;
    for (std::uint8_t value : segments) bodySize += value;
    if (number == 1) {
      std::array<std::uint8_t, 8> magic{};
      if (bodySize < magic.size() || !stream.readFull(magic) || !hasText(magic.data(), "OpusTags")) return false;
      bodySize -= magic.size();
    }
    if (!stream.skip(bodySize)) return false;
    if ((header[5] & kEndOfStream) != 0) {
      return number >= 2 && le64(header.data() + 6) != 0 && stream.atCleanEnd();
    }
    // The sequence number is 32 bits: a stream cannot hold more pages than it can number.
    if (number == UINT32_MAX) return false;
  }
}

bool ValidVoice(ByteView bytes) {
  std::size_t pos = 0;
  const ByteReader read = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
    const std::size_t n = std::min(out.size(), bytes.size() - pos);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
    pos += n;
    return n;
  };
  return ValidVoice(read);
}

}  // namespace mervik
