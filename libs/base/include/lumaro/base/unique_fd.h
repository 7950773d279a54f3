// UniqueFd: one owned file descriptor (a file, a socket, a pipe end), closed when dropped.
//
// Ownership: move-only; a moved-from or released value holds nothing (-1). reset() closes what
// it held and takes the new descriptor; a failure of close is ignored there, close() reports
// it. Threads: one thread uses a value at a time.
#pragma once

#include <utility>

namespace lumaro::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up; the caller owns it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes the held descriptor now; false (errno set) when the close failed or nothing was held.
  // Holds nothing after.
  bool close();

 private:
  int fd_ = -1;
};

}  // namespace lumaro::base
