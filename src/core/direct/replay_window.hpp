#pragma once
// The receive side's replay window: the highest accepted sequence number and a bitmap of the 64
// numbers ending at it (bit i stands for highest − i).

#include <cstdint>

namespace mervik::direct {

struct ReplayWindow {
  std::uint64_t highest = 0;
  std::uint64_t seen = 0;

  // True (and remembered) for a sequence number not accepted before and at most 63 behind the
  // highest; false for 0, repeats and older numbers.
  bool accept(std::uint64_t sequence);
};

}  // namespace mervik::direct
