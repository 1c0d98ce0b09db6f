#pragma once
// Bytes the WebSocket client has taken from the socket but not taken apart yet, in one buffer
// that is read into at its free end and moved to its front only when that end runs short.

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace mervik::detail {

class WsInputBuffer {
 public:
  // Empties the buffer and gives it `capacity` bytes; returns all of them to fill.
  std::span<char> reset(std::size_t capacity) {
    bytes_.resize(capacity);
    start_ = end_ = 0;
    return {bytes_.data(), bytes_.size()};
  }

  // What has arrived and is not consumed yet.
  std::string_view pending() const { return {bytes_.data() + start_, end_ - start_}; }
  void consume(std::size_t n) { start_ += n; }

  // The free end to read into, made larger first when it is short.
  std::span<char> freeSpace() {
    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (start_ > 0 && bytes_.size() - end_ < bytes_.size() / 2) {
      std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    return {bytes_.data() + end_, bytes_.size() - end_};
  }
  // `n` bytes were read into freeSpace().
  void filled(std::size_t n) { end_ += n; }

 private:
  std::vector<char> bytes_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mervik::detail
