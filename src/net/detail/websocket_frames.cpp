/*
 * Reads the headers of server frames, builds masked client frames, computes the expected accept
 * value of the upgrade and checks UTF-8 text. The header parser keeps no state between calls,
 * while the UTF-8 validator carries an unfinished sequence from one piece to the next. Text that
 * arrives in pieces is valid only if every feed succeeds and complete() then holds.
 */
#include "net/detail/websocket_frames.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace mervik::detail {
namespace {

// The top bit of each of eight bytes; a word with none of them set is pure ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

// Incomplete means the caller should try again from the same start with more bytes. `out` is
// written only on Complete and `why` only on Invalid. Everything the first two bytes can show is
// refused before the extended length has arrived.
WsHeaderResult parseServerFrameHeader(std::string_view data, WsFrameHeader& out, const char*& why) {
  if (data.size() < 2) return WsHeaderResult::Incomplete;
  auto first = static_cast<unsigned char>(data[0]);
  auto second = static_cast<unsigned char>(data[1]);
  bool fin = (first & 0x80) != 0;
  unsigned opcode = first & 0x0F;
  unsigned shortLength = second & 0x7F;
  if ((first & 0x70) != 0) {
    why = "a frame with reserved bits set";
    return WsHeaderResult::Invalid;
  }
  switch (opcode) {
    case 0:
    case 1:
    case 2:
      break;
    case 8:
    case 9:
    case 10:
      if (!fin) {
        why = "a fragmented control frame";
        return WsHeaderResult::Invalid;
      }
      if (shortLength > 125) {
        why = "a control frame longer than 125 bytes";
        return WsHeaderResult::Invalid;
      }
      break;
    default:
      why = "a frame with a reserved opcode";
      return WsHeaderResult::Invalid;
  }
  if ((second & 0x80) != 0) {
    why = "a masked frame";
    return WsHeaderResult::Invalid;
  }
  // A short length of 126 makes the header 4 bytes and 127 makes it 10; otherwise it is 2.
  std::size_t size = 2 + (shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0);
  if (data.size() < size) return WsHeaderResult::Incomplete;
  std::uint64_t length = shortLength;
  if (shortLength >= 126) {
    length = 0;
    // The length is sent high byte first: 01 00 reads as 256. The bytes 00 7D would give 125,
    // which fits the short form and is refused below.
    for (std::size_t i = 2; i < size; ++i) length = (length << 8) | static_cast<unsigned char>(data[i]);
    if (length < (shortLength == 126 ? 126u : 65536u)) {
      why = "a frame length not in its shortest form";
      return WsHeaderResult::Invalid;
    }
  }
  out.fin = fin;
  out.opcode = static_cast<WsOpcode>(opcode);
  out.length = length;
  out.headerSize = size;
  return WsHeaderResult::Complete;
}

// Builds one whole, unfragmented frame. A payload of 300 bytes needs 2 length bytes, so the header
// takes 2 + 2 + 4 = 8 and the frame 308.
std::string makeClientFrame(WsOpcode opcode, std::string_view payload, std::uint32_t mask) {
  const std::size_t n = payload.size();
  const std::size_t lengthBytes = n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  const std::size_t header = 2 + lengthBytes + 4;
  std::string frame(header + n, '\0');
  frame[0] = static_cast<char>(0x80 | static_cast<unsigned>(opcode));
  if (lengthBytes == 0) {
    frame[1] = static_cast<char>(0x80 | n);
  } else {
    frame[1] = static_cast<char>(0x80 | (lengthBytes == 2 ? 126 : 127));
    for (std::size_t i = 0; i < lengthBytes; ++i) {
      // For 300 the shifts by 8 and 0 give the bytes 01 2C.
      frame[2 + i] = static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * (lengthBytes - 1 - i))) & 0xFF);
    }
  }
  unsigned char key[4] = {static_cast<unsigned char>(mask >> 24), static_cast<unsigned char>(mask >> 16),
                          static_cast<unsigned char>(mask >> 8), static_cast<unsigned char>(mask)};
  std::memcpy(frame.data() + header - 4, key, 4);
  char* out = frame.data() + header;
  // Eight bytes at a time: the key repeated twice lines up with every 8-byte block.
  std::uint64_t wide;
  unsigned char repeated[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  // The key and the blocks are both copied as raw bytes, so the XOR gives the same result on
  // either byte order, and the payload need not be aligned.
  std::memcpy(&wide, repeated, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t block;
    std::memcpy(&block, payload.data() + i, 8);
    block ^= wide;
    std::memcpy(out + i, &block, 8);
  }
  // `i` is a multiple of 8 here, so the key starts again at its first byte: of 11 bytes, the last
  // three use key[0] to key[2].
  for (; i < n; ++i) out[i] = static_cast<char>(payload[i] ^ static_cast<char>(key[i % 4]));
  return frame;
}

// Code 0 is outside these ranges, so after a successful parseClosePayload a code of 0 can only
// mean an empty payload.
bool isValidReceivedCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// Hashes the key and the protocol's fixed suffix with SHA-1; the 20-byte digest becomes 28 base64
// characters. The result is empty if hashing fails.
std::string websocketAccept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  return base64Encode(ByteView(digest, size));
}

// True means only that nothing is wrong so far: E2 82 passes with one byte pending, and AC in the
// next piece ends the sequence. After an invalid byte each later call returns false.
bool Utf8Validator::feed(std::string_view piece) {
  if (!valid_) return false;
  // Locals, not members: the compiler keeps them in registers although the text is char data.
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* const end = p + piece.size();
  int pending = pending_;
  unsigned char low = low_;
  unsigned char high = high_;
  for (;;) {
    // Continuation bytes of a sequence begun earlier, possibly in an earlier piece.
    for (; pending > 0; --pending, ++p) {
      if (p == end) {
        pending_ = pending;
        low_ = low;
        high_ = high;
        return true;
      }
      if (*p < low || *p > high) return valid_ = false;
      // The narrower bounds apply only to the byte right after the lead; later ones may be
      // anything from 80 to BF.
      low = 0x80;
      high = 0xBF;
    }
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // One of the eight bytes is not ASCII; the byte loop below walks up to it.
      if ((word & kHighBits) != 0) break;
      p += 8;
    }
    while (p != end && *p < 0x80) ++p;
    // Two-byte sequences (Cyrillic, Greek, accented Latin) in a row.
    while (end - p >= 2 && *p >= 0xC2 && *p <= 0xDF && (p[1] & 0xC0) == 0x80) p += 2;
    if (p == end) {
      pending_ = 0;
      return true;
    }
    // ASCII after a run of two-byte sequences goes back to the fast loop. What gets past this is
    // the lead of a longer sequence, a two-byte lead whose partner is absent or wrong, or an
    // invalid byte.
    if (*p < 0x80) continue;
    if (!utf8Lead(*p, pending, low, high)) return valid_ = false;
    ++p;
  }
}

// complete() is what refuses text that stops in the middle of a sequence, which feed alone
// accepts.
bool isValidUtf8(std::string_view text) {
  Utf8Validator check;
  return check.feed(text) && check.complete();
}

}  // namespace mervik::detail
