#pragma once
// Sealing of secrets at rest under a key that belongs to the current user: what one user's
// program protects, only that user's programs can open.

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace mervik {

// Thread-safe. Blobs are self-describing: one opened later (by another process of the same
// user) needs no extra data. A damaged, truncated or foreign blob fails; it never opens to
// wrong bytes.
class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // A sealed copy of `plain` (which may be empty).
  [[nodiscard]] virtual Result<Bytes> protect(ByteView plain) = 0;
  // The bytes `protect` sealed into `blob`.
  [[nodiscard]] virtual Result<Bytes> unprotect(ByteView blob) = 0;
};

// unprotect: the blob is damaged, truncated, or was sealed under another key.
extern const Error errProtectedDataInvalid;

}  // namespace mervik
