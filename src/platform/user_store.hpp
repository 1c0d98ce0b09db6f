#pragma once
// The per-user store of protected values: small named byte values that survive restarts (the
// account store keeps one value per web origin).

#include <optional>
#include <string>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

// Values are written whole and replaced atomically: a reader sees the old value or the new
// one, never a mix. Names are any non-empty text. Thread-safe; several processes may share
// one store (the last writer wins).
class UserStore {
 public:
  virtual ~UserStore() = default;

  // The value stored under `name`, or nullopt when there is none. Fails on I/O errors only.
  [[nodiscard]] virtual Result<std::optional<Bytes>> read(const std::string& name) = 0;
  // Stores `value` under `name`, replacing any earlier value; an empty value removes it.
  [[nodiscard]] virtual Result<void> write(const std::string& name, ByteView value) = 0;
  // Removes the value under `name`; removing a missing value succeeds.
  [[nodiscard]] virtual Result<void> remove(const std::string& name) = 0;
};

}  // namespace mervik
