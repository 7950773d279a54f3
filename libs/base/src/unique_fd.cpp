#include "lumaro/base/unique_fd.h"

#include <unistd.h>

namespace lumaro::base {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

bool UniqueFd::close() {
  return ::close(std::exchange(fd_, -1)) == 0;
}

}  // namespace lumaro::base
