/*
 * Decides whether a data frame may start or continue a message, and whether a finished text
 * message ends on a whole character.
 */
#include "net/detail/websocket_message.hpp"

#include <algorithm>

namespace mervik::detail {

WsFrameStart WsMessageAssembler::beginFrame(const WsFrameHeader& header, std::size_t maxMessageSize) {
  if (header.opcode == WsOpcode::Continuation) {
    if (!inMessage_) return WsFrameStart::ContinuationWithoutMessage;
  } else {
    if (inMessage_) return WsFrameStart::MessageInsideMessage;
    inMessage_ = true;
    isText_ = header.opcode == WsOpcode::Text;
    message_.clear();
    utf8_.reset();
  }
  // Compared by subtraction, since adding a huge 64-bit length could wrap: with a limit of 100 and
  // 60 bytes held, 40 are left and a frame of 41 is refused.
  if (header.length > maxMessageSize - std::min<std::size_t>(message_.size(), maxMessageSize)) {
    return WsFrameStart::TooLarge;
  }
  message_.reserve(message_.size() + static_cast<std::size_t>(header.length));
  inDataFrame_ = true;
  frameFin_ = header.fin;
  frameRemaining_ = header.length;
  return WsFrameStart::Ok;
}

bool WsMessageAssembler::finishMessage() {
  inMessage_ = false;
  return !isText_ || utf8_.complete();
}

}  // namespace mervik::detail
