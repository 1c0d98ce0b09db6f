// The WebSocket client's framing on bytes a server (or anyone on the path) chose. Read as a
// stream of server frames, every header either asks for more bytes, is refused with a reason, or
// describes a frame the protocol allows, and a shorter prefix of a complete header never reads
// as complete. The UTF-8 check agrees with a plain byte-by-byte decoder, however the text is
// split into pieces. A client frame of the input's bytes carries its length in the shortest form
// and unmasks back to them.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/detail/websocket_frames.hpp"

namespace {

using namespace mervik::detail;

void check(bool ok) {
  if (!ok) std::abort();
}

bool knownOpcode(WsOpcode op) {
  switch (op) {
    case WsOpcode::Continuation:
    case WsOpcode::Text:
    case WsOpcode::Binary:
    case WsOpcode::Close:
    case WsOpcode::Ping:
    case WsOpcode::Pong:
      return true;
  }
  return false;
}

// UTF-8 as RFC 3629 defines it, one code point at a time: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool referenceUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 4;
    if (extra == 4 || (extra > 0 && lead < 0xC0)) return false;
    if (text.size() - i < extra + 1) return false;
    std::uint32_t point = extra == 0 ? lead : lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (point < kLeast[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

void checkServerStream(std::string_view data) {
  // Bounded: every step consumes at least the two header bytes.
  while (!data.empty()) {
    WsFrameHeader header;
    const char* why = nullptr;
    auto result = parseServerFrameHeader(data, header, why);
    if (result == WsHeaderResult::Invalid) {
      check(why != nullptr && *why != '\0');
      return;
    }
    if (result == WsHeaderResult::Incomplete) {
      check(data.size() < 10);
      return;
    }
    check(header.headerSize == 2 || header.headerSize == 4 || header.headerSize == 10);
    check(header.headerSize <= data.size());
    check(knownOpcode(header.opcode));
    const auto second = static_cast<unsigned char>(data[1]);
    check((second & 0x80) == 0);
    if (header.headerSize == 2) check(header.length < 126);
    if (header.headerSize == 4) check(header.length >= 126 && header.length <= 0xFFFF);
    if (header.headerSize == 10) check(header.length > 0xFFFF);
    if (isControl(header.opcode)) check(header.fin && header.length <= 125);
    for (std::size_t cut = 0; cut < header.headerSize; ++cut) {
      WsFrameHeader partial;
      const char* partialWhy = nullptr;
      check(parseServerFrameHeader(data.substr(0, cut), partial, partialWhy) != WsHeaderResult::Complete);
    }
    std::size_t rest = data.size() - header.headerSize;
    if (header.length >= rest) return;
    data.remove_prefix(header.headerSize + static_cast<std::size_t>(header.length));
  }
}

void checkUtf8(std::string_view text) {
  const bool expected = referenceUtf8(text);
  check(isValidUtf8(text) == expected);
  // Pieces cut at a place the input chooses, and one byte at a time.
  const std::size_t cut = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 1);
  Utf8Validator halves;
  bool ok = halves.feed(text.substr(0, cut));
  ok = halves.feed(text.substr(cut)) && ok;
  check((ok && halves.complete()) == expected);
  Utf8Validator bytes;
  bool allFed = true;
  for (char c : text) allFed = bytes.feed(std::string_view(&c, 1)) && allFed;
  check((allFed && bytes.complete()) == expected);
}

void checkClientFrame(std::string_view payload) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < payload.size() && i < 4; ++i) {
    mask = (mask << 8) | static_cast<unsigned char>(payload[i]);
  }
  for (auto opcode : {WsOpcode::Text, WsOpcode::Binary}) {
    std::string frame = makeClientFrame(opcode, payload, mask);
    // With the mask bit cleared the header reads as a server frame of the same length.
    check(frame.size() >= 2 && (static_cast<unsigned char>(frame[1]) & 0x80) != 0);
    std::string unmaskedHeader = frame;
    unmaskedHeader[1] = static_cast<char>(static_cast<unsigned char>(unmaskedHeader[1]) & 0x7F);
    WsFrameHeader header;
    const char* why = nullptr;
    check(parseServerFrameHeader(unmaskedHeader, header, why) == WsHeaderResult::Complete);
    check(header.fin && header.opcode == opcode && header.length == payload.size());
    check(frame.size() == header.headerSize + 4 + payload.size());
    const auto* key = reinterpret_cast<const unsigned char*>(frame.data() + header.headerSize);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      check(static_cast<char>(frame[header.headerSize + 4 + i] ^ static_cast<char>(key[i % 4])) == payload[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkServerStream(bytes);
  checkUtf8(bytes);
  checkClientFrame(bytes);
  return 0;
}
