#pragma once
// Memory helpers for secrets: comparison that does not leak where buffers differ, wiping that
// the optimiser cannot drop, and a byte holder that wipes itself.

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/bytes.hpp"

namespace mervik {

// True when `a` and `b` have the same length and content. The time taken depends on the length
// only, never on where the content differs (lengths are not treated as secret).
bool constantTimeEqual(ByteView a, ByteView b);

// Overwrites `data` with zeros in a way the compiler may not optimise away.
void wipe(std::span<std::uint8_t> data);

// Owns secret bytes (keys, seeds, derived secrets) and wipes them when destroyed or replaced.
// Its size is fixed at construction so the buffer never reallocates and leaves stray copies.
// Move-only; a moved-from holder is empty. Not synchronised: share it read-only between threads.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled through span().
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  // A copy of `data`; the caller remains responsible for wiping its own buffer.
  explicit SecretBytes(ByteView data) : bytes_(data.begin(), data.end()) {}
  // Takes over `data`'s buffer without copying it.
  explicit SecretBytes(Bytes&& data) : bytes_(std::move(data)) {}
  ~SecretBytes() { wipe(bytes_); }

  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  ByteView view() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  Bytes bytes_;
};

}  // namespace mervik
