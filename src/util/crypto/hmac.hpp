#pragma once
// HMAC-SHA-256 (RFC 2104), one-shot and streaming.

#include <cstddef>
#include <memory>

#include "util/bytes.hpp"

namespace mervik {

inline constexpr std::size_t kHmacSha256Size = 32;

// The 32-byte HMAC-SHA-256 tag of `data` under `key` (any key length, empty included). Compare
// tags with constantTimeEqual, never with ==.
Bytes hmacSha256(ByteView key, ByteView data);

// Incremental HMAC-SHA-256 under one key: feeding pieces in order gives the tag of their
// concatenation. One object per thread; move-only. A moved-from object may only be destroyed
// or assigned to.
class HmacSha256 {
 public:
  // Keeps its own copy of `key` (inside OpenSSL, wiped when the object ends).
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256& operator=(HmacSha256&& other) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // Adds `data` to the message; returns *this for chaining.
  HmacSha256& update(ByteView data);
  // The tag of everything fed since construction or the previous finish(); the object then
  // starts a new message under the same key.
  Bytes finish();

 private:
  struct State;
  State& state();
  std::unique_ptr<State> state_;
};

}  // namespace mervik
