/*
 * Forwards opens and control requests over a Unix stream socket to a separate program, starting
 * that program when no one answers. Each open handle is one connection: create_file sends the
 * access mask and path, reads a four-byte answer and files the descriptor under a new value;
 * device_io_control then exchanges one request and one reply at a time on it. Interface lists are
 * answered locally from the constructor's values. mu_ guards the handle table, while each Handle
 * has its own mutex, so a slow request holds up only its own handle.
 */
#include "lumaro/platform/device_io_root.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lumaro/base/mutex.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/root_wire.h"

using namespace lumaro::platform::win32;

namespace lumaro::platform::device_io::sim {

namespace {

constexpr auto kStartWait = std::chrono::seconds(10);
// Covers sending the open request and reading its answer together, not each in turn.
constexpr auto kOpenAnswerWait = std::chrono::seconds(10);

using Deadline = std::chrono::steady_clock::time_point;

// Saturates to Deadline::max(), which wait_ready takes as "no limit". Without the check, a timeout
// such as milliseconds::max() would overflow when converted to the clock's finer ticks.
Deadline deadline_after(std::chrono::milliseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now)) return Deadline::max();
  return now + timeout;
}

// Needs four readable bytes and gives the same result on any host byte order: 7A 00 00 00 becomes
// 122. Each byte is widened before its shift, so a high top byte never reaches the sign bit of an
// int.
std::uint32_t le32(const std::uint8_t* b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// Broken also covers a peer that closed early. TimedOut is kept apart because callers differ on
// it: create_file retries after Broken but not after TimedOut, and device_io_control retires the
// connection.
enum class Read : std::uint8_t { Done, Broken, TimedOut };

// Waits until `fd` is ready for `events` or the deadline passes.
Read wait_ready(int fd, short events, Deadline deadline) {
  // The time left is worked out anew on each round, so a signal that interrupts poll does not
  // lengthen the wait.
  for (;;) {
    int ms = -1;
    if (deadline != Deadline::max()) {
      // Rounds up: with 0.4 ms left, truncation would give 0 and report a timeout too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::TimedOut;
      // poll takes an int. The cap is about 12 days, and a longer wait simply goes round the loop
      // again.
      ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, ms);
    // A hang-up or socket error also counts as ready; the recv or send that follows reports it.
    if (ready > 0) return Read::Done;
    if (ready < 0 && errno != EINTR) return Read::Broken;
  }
}

// Fills the whole span or fails. An empty span is Done without touching the socket, which suits a
// reply that carries no data.
Read read_before(int fd, std::span<std::uint8_t> data, Deadline deadline) {
  while (!data.empty()) {
    if (const Read r = wait_ready(fd, POLLIN, deadline); r != Read::Done) return r;
    // Never blocks here: if the readiness has gone, the loop returns to wait_ready, where the
    // deadline still holds.
    const ssize_t n = ::recv(fd, data.data(), data.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return Read::Broken;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return Read::Done;
}

// A stream socket may take only part of the data, so the span shrinks by what was sent until
// nothing is left.
bool send_before(int fd, std::span<const std::uint8_t> data, Deadline deadline) {
  while (!data.empty()) {
    if (wait_ready(fd, POLLOUT, deadline) != Read::Done) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

base::UniqueFd connect_to(const std::string& socket_path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating null that the copy below includes. On Linux, where sun_path
  // has 108 bytes, the longest path accepted is 107.
  if (!fd.valid() || socket_path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Starts `program` detached from this process (it outlives it, and is nobody's zombie). Its
// standard error goes to the root's "driver.log", so that it holds no pipe of its starter open.
void start_program(const std::string& program, const std::string& root) {
  // Built before the fork, because the child of a threaded process may not allocate memory safely.
  const std::string log = root + "/driver.log";
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    // The middle process exits at once, so the grandchild is adopted and reaped by the system. A
    // failed second fork also ends here, and the caller notices only that no connection comes up.
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    // The duplicate on descriptor 2 does not inherit close-on-exec, so the log stays open as
    // standard error while this descriptor goes away.
    const int err = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ::dup2(err >= 0 ? err : null, 2);
    ::execl(program.c_str(), program.c_str(), "--root", root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // Reaps only the short-lived middle process; it says nothing about whether the program came up.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

class RootDeviceIo final : public DeviceIo {
 public:
  RootDeviceIo(std::string root, Guid interface_class, std::u16string path, std::string program,
               std::function<bool()> offered)
      : root_(std::move(root)),
        class_(interface_class),
        path_(std::move(path)),
        program_(std::move(program)),
        offered_(std::move(offered)) {}

  ConfigRet get_device_interface_list_size(std::uint32_t& length, const Guid& interface_class,
                                           std::u16string_view device_id, std::uint32_t) override {
    // Counted in UTF-16 units with the final null, so an empty list has length 1. The list is
    // rebuilt on each call and may change before the caller fetches it.
    length = static_cast<std::uint32_t>(list(interface_class, device_id).size());
    return CR_SUCCESS;
  }
  ConfigRet get_device_interface_list(const Guid& interface_class, std::u16string_view device_id,
                                      std::span<char16_t> buffer, std::uint32_t) override {
    if (buffer.empty()) return CR_INVALID_POINTER;
    const std::u16string l = list(interface_class, device_id);
    if (l.size() > buffer.size()) return CR_BUFFER_SMALL;
    // Nulls the whole buffer first, so nothing old remains behind a list shorter than the buffer.
    std::fill(buffer.begin(), buffer.end(), u'\0');
    std::copy(l.begin(), l.end(), buffer.begin());
    return CR_SUCCESS;
  }

  std::expected<DeviceHandle, Win32Error> create_file(std::u16string_view path, std::uint32_t desired_access,
                                                      std::uint32_t, std::uint32_t disposition,
                                                      std::uint32_t) override {
    if (disposition != OPEN_EXISTING) return std::unexpected(ERROR_INVALID_PARAMETER);
    // Checked before connecting, so a path that is not offered never starts the program.
    if (path != path_ || (offered_ && !offered_())) return std::unexpected(ERROR_FILE_NOT_FOUND);
    // A program that was just leaving may drop the first connection: one more try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      base::UniqueFd fd = connect_or_start();
      if (!fd.valid()) return std::unexpected(ERROR_FILE_NOT_FOUND);
      wire::Writer w;
      w.u32(desired_access);
      // The length counts UTF-16 units, not bytes.
      w.u32(static_cast<std::uint32_t>(path.size()));
      for (char16_t u : path) w.u16(u);
      // The program answers the open at once; one that takes the connection and stays silent
      // fails the open instead of holding its caller.
      const Deadline deadline = deadline_after(kOpenAnswerWait);
      std::array<std::uint8_t, 4> answer{};
      const Read read = send_before(fd.get(), w.bytes, deadline) ? read_before(fd.get(), answer, deadline) : Read::Broken;
      if (read == Read::TimedOut) return std::unexpected(WAIT_TIMEOUT);
      if (read == Read::Broken) continue;
      // A refusal is the program's own error code, handed on unchanged; the connection is dropped
      // on return.
      if (const std::uint32_t error = le32(answer.data()); error != 0) return std::unexpected(error);
      // Taken only after the exchange, so a slow start or answer does not block users of other
      // handles.
      base::MutexLock lock(mu_);
      const std::uint64_t value = next_handle_;
      next_handle_ += 4;
      handles_[value] = std::make_shared<Handle>(std::move(fd));
      return DeviceHandle{value};
    }
    return std::unexpected(ERROR_GEN_FAILURE);
  }

  using DeviceIo::device_io_control;
  std::expected<std::uint32_t, Win32Error> device_io_control(DeviceHandle handle, std::uint32_t code,
                                                             std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> output,
                                                             std::chrono::milliseconds timeout) override {
    // The shared reference keeps the connection alive if close_handle runs meanwhile. It is
    // declared before the lock below, so the mutex is released before the Handle can be destroyed.
    std::shared_ptr<Handle> h = find(handle);
    if (!h) return std::unexpected(ERROR_INVALID_HANDLE);
    // Bounds both sizes before they are narrowed to 32 bits for the request.
    if (input.size() > kRootMaxTransfer || output.size() > kRootMaxTransfer) {
      return std::unexpected(ERROR_INVALID_PARAMETER);
    }
    // Held for the whole exchange: the reply header has no request number, so order alone pairs
    // replies with requests.
    base::MutexLock one_at_a_time(h->mu);
    // A connection whose request timed out may still carry that late reply: it serves no more.
    if (h->abandoned) return std::unexpected(ERROR_GEN_FAILURE);
    // Starts once the handle is free, so time spent queuing behind another request is not charged
    // to this one.
    const Deadline deadline = deadline_after(timeout);
    wire::Writer w;
    w.u32(code);
    w.u32(static_cast<std::uint32_t>(input.size()));
    w.u32(static_cast<std::uint32_t>(output.size()));
    w.bytes.insert(w.bytes.end(), input.begin(), input.end());
    // Three little-endian words: the error at 0, the count to return at 4 and the length of the
    // data that follows at 8.
    std::array<std::uint8_t, 12> head{};
    Read read = send_before(h->fd.get(), w.bytes, deadline) ? read_before(h->fd.get(), head, deadline) : Read::Broken;
    std::uint32_t length = 0;
    if (read == Read::Done) {
      length = le32(head.data() + 8);
      // Refuses a length beyond the caller's buffer before reading: 20 bytes announced for a
      // 16-byte output is Broken.
      read = length > output.size() ? Read::Broken : read_before(h->fd.get(), output.first(length), deadline);
    }
    if (read == Read::TimedOut) {
      h->abandoned = true;
      return std::unexpected(WAIT_TIMEOUT);
    }
    if (read == Read::Broken) return std::unexpected(ERROR_GEN_FAILURE);
    // Looked at only after the data has been read, so the stream stands at the next reply even
    // after an error. The output may therefore have changed on a failed request.
    if (const std::uint32_t error = le32(head.data()); error != 0) return std::unexpected(error);
    return le32(head.data() + 4);
  }

  std::expected<void, Win32Error> close_handle(DeviceHandle handle) override {
    base::MutexLock lock(mu_);
    // Drops the table's reference; a request still running keeps the connection until it ends.
    if (handles_.erase(handle.value) == 0) return std::unexpected(ERROR_INVALID_HANDLE);
    return {};
  }

  std::string system_message(Win32Error code) override {
    const std::string_view message = win32::win32_error_message(code);
    if (message.empty()) return fmt::format("Unknown error {}.", code);
    return std::string(message);
  }

 private:
  struct Handle {
    explicit Handle(base::UniqueFd f) : fd(std::move(f)) {}
    base::UniqueFd fd;
    base::Mutex mu;
    bool abandoned GUARDED_BY(mu) = false;
  };

  // Builds a multi-string: the path and its null, then a closing null. A 5-unit path gives 7
  // units; another class, any device id or an interface not offered gives the closing null alone.
  std::u16string list(const Guid& interface_class, std::u16string_view device_id) const {
    std::u16string l;
    if (interface_class == class_ && device_id.empty() && (!offered_ || offered_())) {
      l = path_;
      l += u'\0';
    }
    l += u'\0';
    return l;
  }

  std::shared_ptr<Handle> find(DeviceHandle handle) {
    base::MutexLock lock(mu_);
    auto it = handles_.find(handle.value);
    return it == handles_.end() ? nullptr : it->second;
  }

  // Tries a plain connection first, then takes a lock file so that users in several processes
  // start the program only once.
  base::UniqueFd connect_or_start() {
    const std::string socket_path = root_ + "/" + kRootSocket;
    if (auto fd = connect_to(socket_path); fd.valid()) return fd;
    ::mkdir(root_.c_str(), 0700);  // the program makes the rest of the root
    const std::string lock_path = root_ + "/" + kRootStartLock;
    // Close-on-exec matters here: a started program that inherited this descriptor would keep the
    // lock after this function returns. Closing it on return is what releases the lock.
    base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) return {};
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // Another first user may have started it meanwhile.
    if (auto fd = connect_to(socket_path); fd.valid()) return fd;
    start_program(program_, root_);
    const auto until = std::chrono::steady_clock::now() + kStartWait;
    // The lock is still held while polling, so others wait here instead of starting a second
    // program.
    while (std::chrono::steady_clock::now() < until) {
      if (auto fd = connect_to(socket_path); fd.valid()) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  const std::string root_;
  const Guid class_;
  const std::u16string path_;
  const std::string program_;
  // An empty function means that the interface is always offered.
  const std::function<bool()> offered_;
  base::Mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Handle>> handles_;
  // Goes up by 4 per open (0x100, 0x104) and is never reused, so a closed handle's value stays
  // invalid.
  std::uint64_t next_handle_ = 0x100;
};

}  // namespace

// Connects to nothing yet; the program is first needed by create_file. Ignoring SIGPIPE changes
// the setting for the whole process.
std::shared_ptr<DeviceIo> root_device_io(std::string root, Guid interface_class, std::u16string path,
                                         std::string program, std::function<bool()> offered) {
  ::signal(SIGPIPE, SIG_IGN);  // a program gone mid-request is an error, not the end of this one
  return std::make_shared<RootDeviceIo>(std::move(root), interface_class, std::move(path), std::move(program),
                                        std::move(offered));
}

}  // namespace lumaro::platform::device_io::sim
