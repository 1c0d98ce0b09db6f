#pragma once
// RFC 6455 framing for the WebSocket client: headers of the frames a server sends, the masked
// frames a client sends, close codes, the handshake's accept value, and a UTF-8 check that
// takes text in pieces (frames and reads split characters anywhere).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mervik::detail {

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline bool isControl(WsOpcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

struct WsFrameHeader {
  bool fin = false;
  WsOpcode opcode = WsOpcode::Continuation;
  std::uint64_t length = 0;   // payload bytes
  std::size_t headerSize = 0;  // bytes before the payload
};

enum class WsHeaderResult { Incomplete, Complete, Invalid };

// Decodes the header of a server frame at the start of `data`. Invalid (with `why` set) when a
// reserved bit is set (no extension is ever negotiated), the opcode is reserved, the frame is
// masked, a control frame is fragmented or longer than 125 bytes, or the length is not written
// in its shortest form.
WsHeaderResult parseServerFrameHeader(std::string_view data, WsFrameHeader& out, const char*& why);

// A complete, unfragmented client frame of `payload`, masked with `mask`.
std::string makeClientFrame(WsOpcode opcode, std::string_view payload, std::uint32_t mask);

// A close code a peer may put in a close frame (1000–1003, 1007–1013, 3000–4999).
bool isValidReceivedCloseCode(std::uint16_t code);

// The Sec-WebSocket-Accept value the server must answer to the request's `key`.
std::string websocketAccept(std::string_view key);

// Checks UTF-8 text handed over in consecutive pieces.
class Utf8Validator {
 public:
  // False once the text so far cannot be valid UTF-8.
  bool feed(std::string_view piece);
  // True when the text so far is valid and ends on a character boundary.
  bool complete() const { return valid_ && pending_ == 0; }
  void reset() { *this = Utf8Validator(); }

 private:
  bool valid_ = true;
  int pending_ = 0;           // continuation bytes still expected
  unsigned char low_ = 0x80;  // allowed range of the next continuation byte
  unsigned char high_ = 0xBF;
};

// Whether `text` is complete, valid UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace mervik::detail
