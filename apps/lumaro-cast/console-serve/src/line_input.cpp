#include "lumaro/console_serve/line_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include "lumaro/base/mutex.h"

namespace lumaro::console_serve {

namespace {

constexpr int POLL_SLICE_MS = 50;

class FdLineInput final : public LineInput {
 public:
  explicit FdLineInput(int fd) : fd_(fd) {}

  std::optional<std::string> read_line(std::stop_token stop) override {
    while (!stop.stop_requested()) {
      base::MutexLock lock(mutex_);
      if (auto line = take_line()) return line;
      if (ended_) return std::nullopt;
      fill();
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> take_line() REQUIRES(mutex_) {
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) {
      if (!ended_ || buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, {});
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  // Waits one slice for input and takes what came.
  void fill() REQUIRES(mutex_) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, POLL_SLICE_MS);
    if (ready < 0) {
      if (errno != EINTR) ended_ = true;
      return;
    }
    if (ready == 0) return;
    if ((p.revents & POLLNVAL) != 0) {
      ended_ = true;
      return;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) ended_ = true;
      return;
    }
    if (n == 0) {
      ended_ = true;
      return;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  const int fd_;
  base::Mutex mutex_;
  std::string buffer_ GUARDED_BY(mutex_);
  bool ended_ GUARDED_BY(mutex_) = false;
};

}  // namespace

std::shared_ptr<LineInput> fd_line_input(int fd) { return std::make_shared<FdLineInput>(fd); }

}  // namespace lumaro::console_serve
