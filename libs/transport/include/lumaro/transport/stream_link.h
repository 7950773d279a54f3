// Link: turns one long-lived device byte stream (the USB accessory's bulk pipes) into a series
// of sessions, each starting at the bytes "LMUX". A "stream-link" thread reads the device and
// feeds the link; the current session is read and written through a LinkStream.
//
// Ownership: the Link handle owns the thread; dropping it closes the link ("closed by this
// side") and joins the thread, which ends after its current device read returns (the device's
// read must return within a bounded time, e.g. by a time-out). LinkStreams share the link's
// state and may outlive the handle; dropping a LinkStream ends its session.
// Threads: every operation may be called from any thread.
// Errors: StreamError with an errno-style code (EPIPE for a closed link or an ended stream,
// ETIMEDOUT for a read that found nothing within 50 ms).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "lumaro/base/bytes.h"
#include "lumaro/transport/mux_stream.h"

namespace lumaro::transport {

// The device's pipes. read fills the buffer with what arrived (0: end of stream; a time-out is
// a timed-out error); write writes every byte. read and write are called from two threads at
// once.
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  virtual StreamReadResult read(std::span<std::uint8_t> buffer) = 0;
  virtual std::expected<void, StreamError> write(base::ByteView bytes) = 0;
};

inline constexpr std::size_t LINK_DEVICE_READ_SIZE = 16384;
inline constexpr std::size_t LINK_SESSION_BUFFER_LIMIT = 1048576;
inline constexpr std::chrono::milliseconds LINK_WAIT_SLICE{50};

namespace detail {
struct LinkState;
}

// One session of a Link. Reading and writing work only while its session is current.
class LinkStream {
 public:
  LinkStream(LinkStream&&) noexcept;
  LinkStream& operator=(LinkStream&&) noexcept;
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;
  ~LinkStream();

  // Waits up to 50 ms for bytes; 0 at the end of the session or of a closed link.
  StreamReadResult read(std::span<std::uint8_t> buffer);
  // The count written (all of `bytes`) or the failure.
  std::expected<std::size_t, StreamError> write(base::ByteView bytes);
  // Ends this stream's session now (as dropping it does); reads then see the end of the stream.
  void end_session();

  std::uint32_t generation() const { return generation_; }

  // The stream as the three parts of a MuxStream; the closer ends the session.
  static MuxStream into_mux_stream(LinkStream stream);

 private:
  friend class Link;
  LinkStream(std::shared_ptr<detail::LinkState> state, std::uint32_t generation);

  std::shared_ptr<detail::LinkState> state_;
  std::uint32_t generation_ = 0;
};

class Link {
 public:
  // Starts the "stream-link" thread over the device stream.
  static std::expected<Link, StreamError> spawn_reader(std::shared_ptr<DeviceStream> device);

  Link(Link&&) noexcept = default;
  Link& operator=(Link&&) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  // A new session once one has started; nothing when the time-out passed first; EPIPE with
  // "the link ended: " and the reason once the link is closed.
  std::expected<std::optional<LinkStream>, StreamError> next_session(std::chrono::nanoseconds timeout);

  // Stores the reason "closed by this side" (unless one is stored) and wakes every waiter.
  void close();

  // The stored close reason, if any.
  std::optional<std::string> close_reason() const;

 private:
  Link() = default;
  void stop();

  std::shared_ptr<detail::LinkState> state_;
  std::jthread thread_;
};

}  // namespace lumaro::transport
