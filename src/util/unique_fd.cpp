#include "util/unique_fd.hpp"

#include <unistd.h>

namespace mervik {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  const int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

}  // namespace mervik
