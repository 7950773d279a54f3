// ControlChannel: the control messages of one network session over an accepted TCP socket,
// each as a u32 big-endian length and the encoded message.
//
// Ownership: owns the socket (three handles of it: shutting down, writing, reading); they are
// closed when the channel is dropped.
// Threads: send, recv and shutdown may run on different threads at once. Senders are serialised
// by a send lock and receivers by a receive lock; shutdown takes no lock and ends a waiting
// receive within its current wait slice (at most 50 ms).
// Errors: a failed send or shutdown closes the channel, after which send answers Closed at once
// and recv gives what is still buffered, then Closed. A receive failure leaves the channel open
// (the caller decides).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "lumaro/base/bytes.h"
#include "lumaro/base/mutex.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::transport {

inline constexpr std::size_t CONTROL_READ_SIZE = 4096;
inline constexpr std::chrono::milliseconds CONTROL_MIN_WAIT_SLICE{1};
inline constexpr std::chrono::milliseconds CONTROL_MAX_WAIT_SLICE{50};
inline constexpr std::chrono::seconds CONTROL_WRITE_TIMEOUT{2};

class ControlChannel final : public ControlTransport {
 public:
  // Takes ownership of an accepted TCP socket: no delay, 2 s send time-out, the peer address
  // and two more handles. On any failure the socket is closed and the failure given as Io.
  static std::expected<std::unique_ptr<ControlChannel>, TransportError> create(int socket_fd);

  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;
  ~ControlChannel() override;

  // Writes the framed message whole; Protocol when it does not encode (nothing written).
  std::expected<void, TransportError> send(const protocol::ControlMessage& message) override;
  // One message, nothing when the time-out passed, or the failure. A time-out of zero looks at
  // the buffered bytes only.
  ControlRecvResult recv(std::chrono::nanoseconds timeout) override;

  // Marks the channel closed and shuts the socket down in both directions.
  std::expected<void, TransportError> shutdown();

  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // The peer's address, as recorded when the channel was made.
  const sockaddr_storage& peer_address() const { return peer_; }
  // "1.2.3.4:5" or "[::1]:5".
  std::string peer_address_text() const;

 private:
  ControlChannel(base::UniqueFd shutdown_fd, base::UniqueFd write_fd, base::UniqueFd read_fd,
                 const sockaddr_storage& peer);

  const base::UniqueFd shutdown_fd_;
  const base::UniqueFd write_fd_;
  const base::UniqueFd read_fd_;
  const sockaddr_storage peer_;

  base::Mutex send_mutex_;  // held for writes on write_fd_
  base::Mutex recv_mutex_;  // held for reads on read_fd_
  base::Bytes recv_buffer_ GUARDED_BY(recv_mutex_);
  std::atomic<bool> closed_{false};
};

}  // namespace lumaro::transport
