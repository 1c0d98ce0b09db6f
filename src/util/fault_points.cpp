/*
 * Counts operations of the armed kinds in shared atomics and reports a fault for the one whose
 * number matches the plan.
 */
#include "util/fault_points.hpp"

#ifdef MERVIK_FAULT_POINTS

#include <atomic>

namespace mervik {
namespace {

std::atomic<unsigned> armedKinds{0};
std::atomic<int> failAtCount{0};
std::atomic<int> seen{0};
std::atomic<bool> injected{false};

}  // namespace

bool injectedFault(FaultKind kind) {
  if ((armedKinds.load(std::memory_order_acquire) & static_cast<unsigned>(kind)) == 0) return false;
  const int n = seen.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Equality rather than >= makes the fault happen once: with failAt 3 the third operation fails
  // and the fourth goes through.
  if (n != failAtCount.load(std::memory_order_acquire)) return false;
  injected.store(true, std::memory_order_release);
  return true;
}

namespace fault_plan {

void arm(unsigned kinds, int failAt) {
  // Kinds are cleared first and set last, so operations that check in between are not counted.
  armedKinds.store(0, std::memory_order_release);
  seen.store(0, std::memory_order_release);
  injected.store(false, std::memory_order_release);
  failAtCount.store(failAt, std::memory_order_release);
  armedKinds.store(kinds, std::memory_order_release);
}

void disarm() { armedKinds.store(0, std::memory_order_release); }
int counted() { return seen.load(std::memory_order_acquire); }
bool fired() { return injected.load(std::memory_order_acquire); }

}  // namespace fault_plan
}  // namespace mervik

#endif
