#include "lumaro/transport/mux_stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lumaro/base/socket_io.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::transport {
namespace {

constexpr int READ_TIMEOUT_MS = 50;

class SocketReader final : public StreamReader {
 public:
  explicit SocketReader(int fd) : handle_(fd) {}
  // Waits in poll rather than in recv: a waiter in recv is woken whenever the peer takes bytes
  // that this side wrote (the socket's write space changed), a poll for input only by input.
  // Bytes that are already there are taken without a poll first.
  StreamReadResult read(std::span<std::uint8_t> buffer) override {
    ssize_t n = ::recv(handle_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{handle_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, READ_TIMEOUT_MS);
      if (ready < 0) return std::unexpected(StreamError::from_errno(errno));
      if (ready == 0) return std::unexpected(StreamError::from_errno(EAGAIN));
      n = ::recv(handle_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    }
    if (n < 0) return std::unexpected(StreamError::from_errno(errno));
    return static_cast<std::size_t>(n);
  }

 private:
  base::UniqueFd handle_;
};

class SocketWriter final : public StreamWriter {
 public:
  explicit SocketWriter(int fd) : handle_(fd) {}
  std::expected<void, StreamError> write_all(base::ByteView bytes) override {
    errno = 0;
    if (base::send_all(handle_.get(), bytes)) return {};
    return std::unexpected(errno != 0 ? StreamError::from_errno(errno)
                                      : StreamError{EIO, "failed to write whole buffer"});
  }

 private:
  base::UniqueFd handle_;
};

class SocketCloser final : public StreamCloser {
 public:
  explicit SocketCloser(int fd) : handle_(fd) {}
  void shutdown() override { shutdown_socket(handle_.get()); }

 private:
  base::UniqueFd handle_;
};

timeval to_timeval(long micros) {
  timeval tv{};
  tv.tv_sec = micros / 1000000;
  tv.tv_usec = micros % 1000000;
  return tv;
}

}  // namespace

StreamError StreamError::from_errno(int code) {
  return StreamError{code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

void shutdown_socket(int socket_fd) { (void)::shutdown(socket_fd, SHUT_RDWR); }

namespace {

std::expected<MuxStream, StreamError> split_socket(int socket_fd, bool tcp) {
  base::UniqueFd original(socket_fd);
  int one = 1;
  if (tcp && ::setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return std::unexpected(StreamError::from_errno(errno));
  timeval send_timeout = to_timeval(2000000);
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0)
    return std::unexpected(StreamError::from_errno(errno));
  timeval recv_timeout = to_timeval(READ_TIMEOUT_MS * 1000);
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &recv_timeout, sizeof recv_timeout) != 0)
    return std::unexpected(StreamError::from_errno(errno));

  int reader_fd = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) return std::unexpected(StreamError::from_errno(errno));
  auto reader = std::make_shared<SocketReader>(reader_fd);
  int writer_fd = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
  if (writer_fd < 0) return std::unexpected(StreamError::from_errno(errno));
  auto writer = std::make_shared<SocketWriter>(writer_fd);
  // The original handle becomes the closer's.
  auto closer = std::make_shared<SocketCloser>(original.release());
  return MuxStream{std::move(reader), std::move(writer), std::move(closer)};
}

}  // namespace

std::expected<MuxStream, StreamError> socket_stream(int socket_fd) { return split_socket(socket_fd, true); }

std::expected<MuxStream, StreamError> local_socket_stream(int socket_fd) {
  return split_socket(socket_fd, false);
}

}  // namespace lumaro::transport
