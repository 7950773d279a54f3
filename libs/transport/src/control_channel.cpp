/*
 * Carries framed control messages over one connected TCP socket. The descriptor is duplicated so
 * that sending, receiving and shutting down each have a handle, yet all three refer to the same
 * socket, so a shutdown through one acts on the others. send and recv each hold their own mutex,
 * while shutdown takes neither and can therefore end a call that is blocked. Once closed_ is set,
 * sends are refused, and recv reports Closed as soon as its buffer holds no complete message.
 */
#include "lumaro/transport/control_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "link_deadline.h"

#include "lumaro/base/mutex.h"

namespace lumaro::transport {
namespace {

timeval to_timeval(std::chrono::microseconds us) {
  // 1,500,000 us becomes 1 s and 500,000 us; the microsecond part must stay below one million or
  // the kernel refuses the value.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us.count() % 1000000);
  return tv;
}

TransportError send_failure(int err) { return transport_error_from_errno(err); }

}  // namespace

std::expected<std::unique_ptr<ControlChannel>, TransportError> ControlChannel::create(int socket_fd) {
  // Takes ownership first, so that each early return below closes the descriptor; fail reads errno
  // before that close can change it.
  base::UniqueFd shutdown_fd(socket_fd);
  auto fail = [] { return std::unexpected(TransportError::io_errno(errno)); };

  int one = 1;
  if (::setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail();
  // Bounds each ::send call, so that a peer that has stopped reading makes it fail instead of
  // blocking without end.
  timeval send_timeout = to_timeval(CONTROL_WRITE_TIMEOUT);
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) return fail();
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(socket_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return fail();
  base::UniqueFd write_fd(::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0));
  if (!write_fd.valid()) return fail();
  base::UniqueFd read_fd(::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0));
  if (!read_fd.valid()) return fail();

  return std::unique_ptr<ControlChannel>(
      new ControlChannel(std::move(shutdown_fd), std::move(write_fd), std::move(read_fd), peer));
}

ControlChannel::ControlChannel(base::UniqueFd shutdown_fd, base::UniqueFd write_fd, base::UniqueFd read_fd,
                               const sockaddr_storage& peer)
    : shutdown_fd_(std::move(shutdown_fd)), write_fd_(std::move(write_fd)), read_fd_(std::move(read_fd)), peer_(peer) {}

// The members close the read, write and shutdown handles in that order.
ControlChannel::~ControlChannel() = default;

std::expected<void, TransportError> ControlChannel::send(const protocol::ControlMessage& message) {
  auto framed = protocol::encode_framed(message);
  if (!framed) return std::unexpected(TransportError::from_protocol(framed.error()));
  if (is_closed()) return std::unexpected(TransportError::closed());

  base::MutexLock lock(send_mutex_);
  base::ByteView rest(*framed);
  std::optional<TransportError> failure;
  while (!rest.empty()) {
    ssize_t n = ::send(write_fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = send_failure(errno);
      break;
    }
    if (n == 0) {
      failure = TransportError::io(EIO, "failed to write whole buffer");
      break;
    }
    // The kernel may take only part: of 100 bytes with 60 taken, the next round sends the last 40.
    rest = rest.subspan(static_cast<std::size_t>(n));
  }
  if (!failure) return {};
  // Part of the frame may already be out, and the peer could not find the start of the next one,
  // so a failed write ends the whole channel, a send time-out included.
  closed_.store(true, std::memory_order_release);
  (void)::shutdown(shutdown_fd_.get(), SHUT_RDWR);
  return std::unexpected(std::move(*failure));
}

ControlRecvResult ControlChannel::recv(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  base::MutexLock lock(recv_mutex_);
  const auto deadline = detail::deadline_after(timeout);
  std::array<std::uint8_t, CONTROL_READ_SIZE> chunk;
  for (;;) {
    // Looks in the buffer before the socket: one read can bring several messages, and those
    // already here are returned even after a shutdown or with no time left.
    auto framed = protocol::decode_framed(recv_buffer_);
    if (!framed) return std::unexpected(TransportError::from_protocol(framed.error()));
    if (*framed) return std::move(*framed);
    if (is_closed()) return std::unexpected(TransportError::closed());

    auto remaining = deadline - steady_clock::now();
    if (remaining <= steady_clock::duration::zero()) return std::nullopt;
    // A zero SO_RCVTIMEO would wait without limit, and less than 1 us left truncates to zero,
    // hence the lower bound; the upper one makes the loop look at closed_ again at intervals.
    auto slice = std::clamp(duration_cast<microseconds>(remaining), microseconds(CONTROL_MIN_WAIT_SLICE),
                            microseconds(CONTROL_MAX_WAIT_SLICE));
    timeval tv = to_timeval(slice);
    if (::setsockopt(read_fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return std::unexpected(TransportError::io_errno(errno));

    ssize_t n = ::recv(read_fd_.get(), chunk.data(), chunk.size(), 0);
    if (n > 0) {
      recv_buffer_.insert(recv_buffer_.end(), chunk.begin(), chunk.begin() + n);
      continue;
    }
    if (n == 0) return std::unexpected(TransportError::closed());
    int err = errno;
    switch (classify_errno(err)) {
      case ErrnoClass::Retry:
        continue;
      case ErrnoClass::Closed:
        return std::unexpected(TransportError::closed());
      case ErrnoClass::Other:
        return std::unexpected(TransportError::io_errno(err));
    }
  }
}

std::expected<void, TransportError> ControlChannel::shutdown() {
  // Set before the socket call and kept even if that call fails, so that later sends are refused
  // in either case.
  closed_.store(true, std::memory_order_release);
  if (::shutdown(shutdown_fd_.get(), SHUT_RDWR) != 0) return std::unexpected(TransportError::io_errno(errno));
  return {};
}

std::string ControlChannel::peer_address_text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (peer_.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer_);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a.sin_port));
  }
  if (peer_.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer_);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    // Brackets keep the port apart from the colons of the address, as in [fe80::1]:5000.
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  return "unknown";
}

}  // namespace lumaro::transport
