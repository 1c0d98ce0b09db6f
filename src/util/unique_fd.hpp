#pragma once
// UniqueFd: the one owner of a POSIX file descriptor in this program. Closes it when destroyed;
// move-only.

#include <utility>

namespace mervik {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and returns close(2)'s result: after writing it may report a delayed write error.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace mervik
