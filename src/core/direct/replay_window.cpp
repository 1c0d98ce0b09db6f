/*
 * Accepts each sequence number at most once by sliding a 64-bit bitmap along with the highest
 * number.
 */
#include "core/direct/replay_window.hpp"

namespace mervik::direct {

bool ReplayWindow::accept(std::uint64_t sequence) {
  if (sequence == 0) return false;
  if (sequence > highest) {
    const std::uint64_t ahead = sequence - highest;
    // Going from 10 to 13 shifts by 3, so 10 moves to bit 3. Shifting by 64 or more would be
    // undefined, hence the reset to 1.
    seen = ahead < 64 ? (seen << ahead) | 1 : 1;
    highest = sequence;
    return true;
  }
  const std::uint64_t behind = highest - sequence;
  if (behind > 63) return false;
  const std::uint64_t bit = std::uint64_t{1} << behind;
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

}  // namespace mervik::direct
