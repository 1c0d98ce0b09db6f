#pragma once
// SHA-256 (FIPS 180-4), one-shot and streaming.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/bytes.hpp"

namespace mervik {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// The 32-byte SHA-256 digest of `data`.
Bytes sha256(ByteView data);
// The same digest as a fixed-size array (no allocation).
Sha256Digest sha256Digest(ByteView data);

// Incremental SHA-256 for data that arrives in pieces (files, streams): feeding the pieces in
// order gives the digest of their concatenation. One object per thread; move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `data` to the message; returns *this for chaining.
  Sha256& update(ByteView data);
  // The digest of everything fed since construction or the previous finish(); the object then
  // starts a new, empty message. A moved-from object behaves like a new one.
  Bytes finish();
  Sha256Digest finishDigest();

 private:
  struct State;
  State& state();
  std::unique_ptr<State> state_;
};

}  // namespace mervik
