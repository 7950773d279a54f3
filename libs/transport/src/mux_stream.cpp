#include "lumaro/transport/mux_stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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
  std::expected<void, StreamError> write_all(base::ByteView bytes) override { return write_gathered(bytes, {}); }

  // One sendmsg for both parts; a short write goes on from where it stopped.
  std::expected<void, StreamError> write_gathered(base::ByteView head, base::ByteView body) override {
    std::array<base::ByteView, 2> parts{head, body};
    std::size_t first = 0;
    while (first < parts.size()) {
      if (parts[first].empty()) {
        ++first;
        continue;
      }
      std::array<iovec, 2> iov{};
      std::size_t count = 0;
      for (std::size_t i = first; i < parts.size(); ++i) {
        iov[count++] = iovec{const_cast<std::uint8_t*>(parts[i].data()), parts[i].size()};
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(handle_.get(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(StreamError::from_errno(errno));
      }
      if (n == 0) return std::unexpected(StreamError{EIO, "failed to write whole buffer"});
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        const std::size_t taken = std::min(left, parts[first].size());
        parts[first] = parts[first].subspan(taken);
        left -= taken;
        if (parts[first].empty()) ++first;
      }
    }
    return {};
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

std::expected<void, StreamError> StreamWriter::write_gathered(base::ByteView head, base::ByteView body) {
  // A record (header and at most 4096 bytes) is joined on the stack; anything larger on the heap.
  std::array<std::uint8_t, 8192> small;
  const std::size_t size = head.size() + body.size();
  base::Bytes large;
  std::uint8_t* joined = small.data();
  if (size > small.size()) {
    large.resize(size);
    joined = large.data();
  }
  std::copy(head.begin(), head.end(), joined);
  std::copy(body.begin(), body.end(), joined + head.size());
  return write_all(base::ByteView(joined, size));
}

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
