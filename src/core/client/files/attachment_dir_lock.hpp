#pragma once
// The process-wide attachment directory lock. Per-file work (uploads, downloads, migration,
// saving a copy, the size walk) holds it shared; whole-directory work (clearing, pruning,
// sign-out) holds it exclusively. Clearing and pruning only try it so they never wait behind a
// long transfer; sign-out waits.

#include <shared_mutex>

namespace mervik {

// The one lock of this process; lives for the whole program.
std::shared_mutex& attachmentDirLock();

}  // namespace mervik
