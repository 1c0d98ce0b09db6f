/*
 * Moves and releases lock handles by emptying the stored callback before running it, so a handle
 * cannot free its lock twice.
 */
#include "platform/named_locks.hpp"

namespace mervik {

const Error errLockHeld("the lock is held by another owner");

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

void HeldLock::release() {
  if (auto release = std::exchange(release_, nullptr)) release();
}

}  // namespace mervik
