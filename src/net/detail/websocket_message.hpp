#pragma once
// Puts the WebSocket client's incoming messages together from their data frames: checks the
// order of first and continuation frames, the message size limit and, for text, UTF-8 as the
// bytes arrive. Payload comes in from the input buffer, or is read straight into the message
// for large frames (directSpace / directArrived). One connection's reader only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "net/detail/websocket_frames.hpp"

namespace mervik::detail {

enum class WsFrameStart { Ok, ContinuationWithoutMessage, MessageInsideMessage, TooLarge };

class WsMessageAssembler {
 public:
  // A data frame's header was read: starts a message or continues one. The frame's payload,
  // added to what the message holds already, must stay within `maxMessageSize`.
  WsFrameStart beginFrame(const WsFrameHeader& header, std::size_t maxMessageSize);

  // Within a data frame's payload (also when all of it has arrived but endFrame() is due).
  bool inFrame() const { return frameRemaining_ > 0 || inDataFrame_; }
  // Payload bytes of the current frame still to come.
  std::uint64_t remaining() const { return frameRemaining_; }

  // Adds payload bytes (at most remaining()); false when text stops being UTF-8.
  bool append(std::string_view bytes) {
    if (isText_ && !utf8_.feed(bytes)) return false;
    message_.append(bytes);
    frameRemaining_ -= bytes.size();
    return true;
  }

  // Room for the rest of the frame at the end of the message, to read into directly.
  std::span<char> directSpace() {
    directFilled_ = message_.size();
    message_.resize(directFilled_ + static_cast<std::size_t>(frameRemaining_));
    return {message_.data() + directFilled_, static_cast<std::size_t>(frameRemaining_)};
  }
  // `n` bytes arrived in directSpace(); false when text stops being UTF-8.
  bool directArrived(std::size_t n) {
    message_.resize(directFilled_ + n);
    if (isText_ && !utf8_.feed(std::string_view(message_.data() + directFilled_, n))) return false;
    frameRemaining_ -= n;
    return true;
  }
  // The direct read failed: the room it had is given back.
  void directFailed() { message_.resize(directFilled_); }

  // The current frame's payload is complete; true when it was the message's last frame.
  bool endFrame() {
    inDataFrame_ = false;
    return frameFin_;
  }

  // The last frame is in: false when text ends in the middle of a character.
  bool finishMessage();
  // Whether the finished (or current) message is text rather than binary.
  bool isText() const { return isText_; }
  // The finished message; the assembler starts empty again.
  std::string take() { return std::exchange(message_, std::string()); }
  // Gives the assembler an empty buffer to build the next message in (after take()).
  void reuse(std::string buffer) {
    buffer.clear();
    message_ = std::move(buffer);
  }
  // Forgets the finished message.
  void drop() { message_.clear(); }

 private:
  bool inMessage_ = false;
  bool isText_ = false;
  bool inDataFrame_ = false;
  bool frameFin_ = false;
  std::uint64_t frameRemaining_ = 0;
  std::size_t directFilled_ = 0;
  std::string message_;
  Utf8Validator utf8_;
};

}  // namespace mervik::detail
