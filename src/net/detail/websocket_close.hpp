#pragma once
// The closing handshake's payloads: the code and reason a close frame carries, which codes a
// client may send, and how a close reads as an error.

#include <cstdint>
#include <string>
#include <string_view>

namespace mervik::detail {

// A close code a client may put in its own close frame (1000–1003, 1007–1014, 3000–4999).
bool isSendableCloseCode(std::uint16_t code);

// The payload of a close frame: empty for code 0 (no code), else the code and `reason`.
std::string closePayload(std::uint16_t code, std::string_view reason);

struct WsClose {
  std::uint16_t code = 0;   // 0: the frame carried no code
  std::string_view reason;  // a view into the payload
};

// Reads the payload of a close frame from the server. False (with `why` set) when it is one
// byte long, carries a code a peer may not send, or a reason that is not UTF-8.
bool parseClosePayload(std::string_view payload, WsClose& out, std::string& why);

// "websocket: the connection was closed (code 1000: bye)".
std::string describeClose(std::uint16_t code, std::string_view reason);

}  // namespace mervik::detail
