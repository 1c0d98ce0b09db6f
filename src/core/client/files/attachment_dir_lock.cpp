/*
 * Holds one function-local static mutex, built on first use, thread-safely.
 */
#include "core/client/files/attachment_dir_lock.hpp"

namespace mervik {

std::shared_mutex& attachmentDirLock() {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace mervik
