#pragma once
// FetchLimiter: a counting gate for outgoing media fetches. The page can ask for many linked
// images at once (a long history scrolled quickly); without a bound each would open its own
// request to the user's server. A fetch holds a slot while it runs; one that finds every slot
// taken waits until a slot frees or its own request is abandoned.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "util/context.hpp"
#include "util/result.hpp"

namespace mervik {

// Relay fetches that may run at once in the whole process.
inline constexpr std::size_t kRelayFetchSlots = 6;

class FetchLimiter {
 public:
  explicit FetchLimiter(std::size_t slots) : slots_(slots) {}
  FetchLimiter(const FetchLimiter&) = delete;
  FetchLimiter& operator=(const FetchLimiter&) = delete;

  // A taken slot; gives it back when destroyed. Move-only.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class FetchLimiter;
    explicit Slot(FetchLimiter* owner) : owner_(owner) {}
    FetchLimiter* owner_;
  };

  // A free slot, waiting for one while all are taken; fails with ctx's error once ctx ends.
  [[nodiscard]] Result<Slot> acquire(const Context& ctx);
  // Slots taken now.
  std::size_t inUse() const;

 private:
  void release();

  const std::size_t slots_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  std::size_t used_ = 0;
};

// The limiter every relay fetch of this process goes through (kRelayFetchSlots).
FetchLimiter& relayFetchLimiter();

}  // namespace mervik
