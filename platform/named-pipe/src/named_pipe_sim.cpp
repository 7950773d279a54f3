#include "lumaro/platform/named_pipe_sim.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lumaro/base/mutex.h"

namespace lumaro::platform::named_pipe::sim {
namespace {

using namespace win32;

int poll_for(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), 1 << 30)));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

Win32Error from_errno(int code) {
  switch (code) {
    case ENOENT:
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
    case EAGAIN: return ERROR_PIPE_BUSY;
    case EPIPE:
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case EACCES: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
  }
}

class UnixPipeClient final : public PipeClient {
 public:
  UnixPipeClient(base::UniqueFd fd, PipeFaults faults) : fd_(std::move(fd)), faults_(faults) {}

  std::expected<void, Win32Error> set_message_mode() override {
    if (faults_.mode_error != 0) return std::unexpected(faults_.mode_error);
    return {};
  }

  std::expected<std::size_t, Win32Error> write(base::ByteView message, std::chrono::milliseconds wait) override {
    if (faults_.write_error != 0) return std::unexpected(faults_.write_error);
    const int ready = poll_for(fd_.get(), POLLOUT, wait);
    if (ready < 0) return std::unexpected(from_errno(errno));
    if (ready == 0) return std::unexpected(WAIT_TIMEOUT);
    const std::size_t length = faults_.short_write && !message.empty() ? message.size() - 1 : message.size();
    const ssize_t n = ::send(fd_.get(), message.data(), length, MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(from_errno(errno));
    return static_cast<std::size_t>(n);
  }

  std::expected<base::Bytes, Win32Error> read(std::size_t capacity, std::chrono::milliseconds wait) override {
    if (faults_.read_error != 0) return std::unexpected(faults_.read_error);
    const int ready = poll_for(fd_.get(), POLLIN, wait);
    if (ready < 0) return std::unexpected(from_errno(errno));
    if (ready == 0) return std::unexpected(WAIT_TIMEOUT);
    base::Bytes buffer(capacity);
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) return std::unexpected(from_errno(errno));
    if (n == 0) return std::unexpected(ERROR_BROKEN_PIPE);
    if (static_cast<std::size_t>(n) > capacity) return std::unexpected(ERROR_MORE_DATA);
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  base::UniqueFd fd_;
  const PipeFaults faults_;
};

std::expected<sockaddr_un, std::string> unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return std::unexpected(fmt::format("{}: the path is too long", text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace

std::filesystem::path pipe_socket_path(const std::filesystem::path& root, std::string_view name) {
  const auto slash = name.find_last_of("\\/");
  return root / "pipes" / std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::expected<base::UniqueFd, std::string> listen_pipe(const std::filesystem::path& root, std::string_view name) {
  const std::filesystem::path path = pipe_socket_path(root, name);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), error.message()));
  std::filesystem::remove(path, error);
  auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return std::unexpected(fmt::format("cannot listen on {}: {}", path.string(), std::strerror(errno)));
  }
  return fd;
}

void UnixPipes::inject(PipeFaults faults) {
  base::MutexLock lock(mutex_);
  faults_ = faults;
}

std::expected<std::unique_ptr<PipeClient>, Win32Error> UnixPipes::open(std::string_view name) {
  PipeFaults faults;
  {
    base::MutexLock lock(mutex_);
    if (faults_.busy_opens > 0) {
      --faults_.busy_opens;
      return std::unexpected(ERROR_PIPE_BUSY);
    }
    faults = faults_;
  }
  if (faults.open_error != 0) return std::unexpected(faults.open_error);
  auto address = unix_address(pipe_socket_path(root_, name));
  if (!address) return std::unexpected(ERROR_FILE_NOT_FOUND);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(from_errno(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(from_errno(errno));
  }
  return std::make_unique<UnixPipeClient>(std::move(fd), faults);
}

bool UnixPipes::wait(std::string_view, std::chrono::milliseconds) {
  base::MutexLock lock(mutex_);
  return !faults_.wait_fails;
}

}  // namespace lumaro::platform::named_pipe::sim
