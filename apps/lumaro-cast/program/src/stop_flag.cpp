#include "lumaro/cast_program/stop_flag.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumaro/base/log.h"
#include "lumaro/base/thread.h"

namespace lumaro::cast_program {

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the current waiting thread's pipe; -1 before the first registration.
std::atomic<int> wake_fd{-1};

// Only wakes the waiting thread (async-signal-safe: one non-blocking write).
extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const int fd = wake_fd.load();
  if (fd >= 0) {
    const char event = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &event, 1);
  }
  errno = saved;
}

serve::HostError cannot_handle(std::string text) {
  return serve::HostError::failed(fmt::format("cannot handle Ctrl+C: {}", text));
}

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Each wake-up is one or more events: the first sets the flag and says so; later ones do
// nothing more.
void wait_for_events(const StopFlag& flag, int read_fd) {
  const base::LineSink err = base::stderr_line_sink();
  char events[64];
  for (;;) {
    const ssize_t n = ::read(read_fd, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!flag->exchange(true)) err("host: stopping (Ctrl+C)");
  }
}

}  // namespace

std::expected<StopFlag, serve::HostError> install_stop_flag() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(cannot_handle(os_error_text(errno)));
  // A full pipe drops the event: the flag is set by then.
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(cannot_handle(os_error_text(code)));
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto waiter = base::start_thread("ctrl-c", [flag, read_fd = fds[0]] { wait_for_events(flag, read_fd); });
  if (!waiter) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(cannot_handle(waiter.error().text()));
  }
  // Waiting ends only with the process: nobody joins the thread, and it shares nothing but the
  // flag. An earlier registration's pipe stays open, as a handler may still be writing to it.
  waiter->detach();
  wake_fd.store(fds[1]);

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : STOP_SIGNALS) {
    if (::sigaction(signal, &action, nullptr) != 0) return std::unexpected(cannot_handle(os_error_text(errno)));
  }
  return flag;
}

}  // namespace lumaro::cast_program
