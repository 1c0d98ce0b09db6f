/*
 * Turns the close code and reason into the payload bytes of a close frame and back, and words a
 * close as error text. Reading checks the code range and the UTF-8 of the reason with the helpers
 * of the frames code; building checks neither, so the caller has to pick a code that may be sent.
 */
#include "net/detail/websocket_close.hpp"

#include "net/detail/websocket_frames.hpp"

namespace mervik::detail {

bool isSendableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The code goes out high byte first: 1000 is 0x03E8 and becomes the bytes 03 E8.
std::string closePayload(std::uint16_t code, std::string_view reason) {
  if (code == 0) return {};
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  return payload;
}

// `out` is filled before the checks, so it holds the refused code and reason when those make the
// result false.
bool parseClosePayload(std::string_view payload, WsClose& out, std::string& why) {
  out = {};
  if (payload.size() == 1) {
    why = "a close frame of one byte";
    return false;
  }
  if (payload.empty()) return true;
  // Without the unsigned casts a byte such as 0xE8 could be sign-extended and spoil the high half.
  out.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                        static_cast<unsigned char>(payload[1]));
  out.reason = payload.substr(2);
  if (!isValidReceivedCloseCode(out.code)) {
    why = "the close code " + std::to_string(out.code);
    return false;
  }
  if (!isValidUtf8(out.reason)) {
    why = "a close reason that is not UTF-8";
    return false;
  }
  return true;
}

std::string describeClose(std::uint16_t code, std::string_view reason) {
  std::string text = "websocket: the connection was closed (code " + std::to_string(code);
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  text += ")";
  return text;
}

}  // namespace mervik::detail
