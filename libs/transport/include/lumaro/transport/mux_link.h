// MuxLink: control messages (channel 0) and datagrams (channel 1) of one session over one
// reliable byte stream. Each side sends the preamble "LMUX" 0x00 0x06, then records of
// channel (u8), length (u32 big-endian, 1..4096 on channel 0, 1..1200 on channel 1), payload.
//
// Ownership: the handle and the two transports made from it share one owner; dropping any of
// them closes the link (Closed). The "mux-read" thread holds only the shared state, so it never
// joins itself: the last of handle and transports to go closes the stream and joins it.
// Threads: every operation may be called from any thread. A sender adds its whole record to the
// records waiting; the sender that finds no write under way writes every record waiting in one
// write, under the writer lock, in the order they were sent (records never interleave). Each send
// returns once its own record is written. Control and datagram receivers wait separately.
// Errors: the first close reason (Closed, a ProtocolError the reader met, an I/O failure such
// as a failed write) is kept; receivers drain what was queued before the close and then get that
// reason. Every send whose record went out in a failed write gets that write's failure; a record
// no write has taken when the link closes is dropped and its send gets Closed. Datagrams beyond
// the queue limit are dropped (and counted); control messages beyond theirs close the link.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "lumaro/base/bytes.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/protocol/protocol_error.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/datagram_transport.h"
#include "lumaro/transport/mux_stream.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::transport {

inline constexpr std::array<std::uint8_t, 6> MUX_PREAMBLE = {'L', 'M', 'U', 'X', 0x00, 0x06};
inline constexpr std::size_t MUX_RECORD_HEADER = 5;
inline constexpr std::size_t MUX_MAX_CONTROL_RECORD = 4096;
inline constexpr std::size_t MUX_MAX_DATAGRAM_RECORD = 1200;
inline constexpr std::size_t MUX_READ_SIZE = 65536;
inline constexpr std::size_t MUX_DATAGRAM_QUEUE_LIMIT = 4096;
inline constexpr std::size_t MUX_CONTROL_QUEUE_LIMIT = 196;

enum class MuxChannel : std::uint8_t { Control = 0, Datagram = 1 };

// Incoming bytes not yet parsed start at `position`.
struct MuxParseBuffer {
  base::Bytes bytes;
  std::size_t position = 0;
  bool preamble_seen = false;
};

// A control message (channel 0) or a datagram (channel 1).
using MuxRecord = std::variant<protocol::ControlMessage, base::Bytes>;

// Takes the preamble (first) and then one record off the buffer: nothing when more bytes are
// needed (the buffer is unchanged, except that a complete preamble is consumed). A bad preamble,
// channel or length is an error as soon as the offending byte is there.
std::expected<std::optional<MuxRecord>, protocol::ProtocolError> parse_mux_record(MuxParseBuffer& buffer);

namespace detail {
struct MuxOwner;
}

class MuxLink {
 public:
  // Writes the preamble and starts the "mux-read" thread over a cable watcher's stream.
  static std::expected<MuxLink, TransportError> start(MuxStream stream,
                                                      std::size_t datagram_limit = MUX_DATAGRAM_QUEUE_LIMIT,
                                                      std::size_t control_limit = MUX_CONTROL_QUEUE_LIMIT);
  // The same over a TCP connection of the stream listener; takes ownership of the socket.
  static std::expected<MuxLink, TransportError> start_on_stream(
      int socket_fd, std::size_t datagram_limit = MUX_DATAGRAM_QUEUE_LIMIT,
      std::size_t control_limit = MUX_CONTROL_QUEUE_LIMIT);

  MuxLink(MuxLink&&) noexcept;
  MuxLink& operator=(MuxLink&&) noexcept;
  MuxLink(const MuxLink&) = delete;
  MuxLink& operator=(const MuxLink&) = delete;
  ~MuxLink();

  std::expected<void, TransportError> send_control(const protocol::ControlMessage& message);
  ControlRecvResult recv_control(std::chrono::nanoseconds timeout);
  std::expected<void, TransportError> send_datagram(base::ByteView datagram);
  // The count copied into `buffer` (a longer datagram is cut), nothing on time-out.
  RecvResult recv_datagram(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout);

  // Closes the link with the reason Closed.
  void close();
  bool is_closed() const;

  // Channel 0 as a ControlTransport and channel 1 as a DatagramTransport (confirm_peer does
  // nothing). Each shares the link; dropping one closes it.
  std::unique_ptr<ControlTransport> control_transport() const;
  std::unique_ptr<DatagramTransport> datagram_transport() const;

  std::uint64_t datagrams_received() const;
  std::uint64_t datagrams_dropped() const;

 private:
  explicit MuxLink(std::shared_ptr<detail::MuxOwner> owner);

  std::shared_ptr<detail::MuxOwner> owner_;
};

}  // namespace lumaro::transport
