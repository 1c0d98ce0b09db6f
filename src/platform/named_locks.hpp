#pragma once
// Named locks shared by all processes of this user: a claim ("this account is open in a
// window"), a probe whether a name is claimed, and a blocking lock around shared files.

#include <functional>
#include <string>
#include <utility>

#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

// A lock held until this object is dropped or released. Move-only. A process that dies frees
// its locks at once.
class HeldLock {
 public:
  HeldLock() = default;
  // `release` runs once, when the lock is released or dropped.
  explicit HeldLock(std::function<void()> release) : release_(std::move(release)) {}
  HeldLock(HeldLock&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { release(); }

  // Frees the lock now; later calls do nothing.
  void release();
  bool held() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

// Names are any non-empty text. Locks are exclusive between processes and between objects of
// one process alike (two claims of one name never both succeed). Thread-safe.
class NamedLocks {
 public:
  using Claim = HeldLock;
  using Guard = HeldLock;

  virtual ~NamedLocks() = default;

  // Takes `name` at once, or fails with errLockHeld when someone holds it.
  [[nodiscard]] virtual Result<Claim> claim(const std::string& name) = 0;
  // Whether someone holds `name` now, without waiting and without disturbing the holder. False
  // only when that is known: the name was never taken, or a probe shows it free. Any failure to
  // find out answers true. The empty name is never held.
  virtual bool inUse(const std::string& name) = 0;
  // Takes `name`, waiting while someone else holds it; fails with ctx's error when ctx ends
  // first.
  [[nodiscard]] virtual Result<Guard> lock(const Context& ctx, const std::string& name) = 0;
};

// claim: another holder has the lock.
extern const Error errLockHeld;

}  // namespace mervik
