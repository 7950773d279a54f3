// A disk that fills up after `bytes` bytes, for the tests of writers that must cope with a full
// disk: while a FullDisk lives, this process's files cannot grow past `bytes` (RLIMIT_FSIZE), so
// a write that crosses the limit is cut short and later writes fail (EFBIG, SIGXFSZ ignored).
// Process-wide: create it on the test's thread with no other writer running.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace lumaro::test_support {

class FullDisk {
 public:
  explicit FullDisk(std::uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &signal_before_);
    rlimit limit = before_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::sigaction(SIGXFSZ, &signal_before_, nullptr);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit before_{};
  struct sigaction signal_before_ {};
};

}  // namespace lumaro::test_support
