#include "lumaro/transport/mux_link.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "link_deadline.h"
#include "lumaro/base/mutex.h"
#include "lumaro/base/thread.h"

namespace lumaro::transport {

using protocol::ProtocolError;

namespace {

constexpr std::size_t MAGIC_LEN = 4;
// Recycled datagram buffers kept at most (about 77 KiB).
constexpr std::size_t MAX_SPARE_BUFFERS = 64;
// Unparsed bytes never reach a whole record, so a read always has 64 KiB of room after them.
constexpr std::size_t READ_BUFFER_SIZE = MUX_READ_SIZE + MUX_RECORD_HEADER + MUX_MAX_CONTROL_RECORD;

std::size_t channel_limit(std::uint8_t channel) {
  return channel == static_cast<std::uint8_t>(MuxChannel::Control) ? MUX_MAX_CONTROL_RECORD
                                                                   : MUX_MAX_DATAGRAM_RECORD;
}

// How a failed stream call closes the link: the closed kinds as Closed, the rest as Io.
TransportError stream_failure(const StreamError& e) {
  if (classify_errno(e.code) == ErrnoClass::Closed) return TransportError::closed();
  return TransportError::io(e.code, e.message);
}

}  // namespace

namespace {

// One record found in the available bytes: a decoded control message or a view of a datagram's
// payload (valid while the bytes are), and how many bytes it took (preamble included).
struct ParsedRecord {
  std::variant<protocol::ControlMessage, base::ByteView> record;
  std::size_t consumed = 0;
};

// The parsing steps over `avail`; consumes a preamble into `preamble_seen` (adding its 6 bytes
// to `skipped`) even when no record follows yet.
std::expected<std::optional<ParsedRecord>, ProtocolError> parse_record_view(base::ByteView avail, bool& preamble_seen,
                                                                             std::size_t& skipped) {
  skipped = 0;
  if (!preamble_seen) {
    if (avail.empty()) return std::nullopt;  // an empty view may have no data pointer at all
    std::size_t n = std::min(MAGIC_LEN, avail.size());
    if (std::memcmp(avail.data(), MUX_PREAMBLE.data(), n) != 0) return std::unexpected(ProtocolError::bad_magic());
    if (avail.size() < MUX_PREAMBLE.size()) return std::nullopt;
    auto version = base::load_be<std::uint16_t>(avail.subspan<MAGIC_LEN, 2>());
    if (version != protocol::PROTOCOL_VERSION) return std::unexpected(ProtocolError::unsupported_version(version));
    preamble_seen = true;
    skipped = MUX_PREAMBLE.size();
    avail = avail.subspan(MUX_PREAMBLE.size());
  }

  if (avail.empty()) return std::nullopt;
  std::uint8_t channel = avail[0];
  if (channel > static_cast<std::uint8_t>(MuxChannel::Datagram))
    return std::unexpected(ProtocolError::invalid_field("stream channel"));
  if (avail.size() < MUX_RECORD_HEADER) return std::nullopt;
  std::uint32_t length = base::load_be<std::uint32_t>(avail.subspan<1, 4>());
  if (length == 0) return std::unexpected(ProtocolError::invalid_field("stream record length"));
  std::size_t limit = channel_limit(channel);
  if (length > limit) return std::unexpected(ProtocolError::too_long(length, limit));
  if (avail.size() - MUX_RECORD_HEADER < length) return std::nullopt;

  base::ByteView payload = avail.subspan(MUX_RECORD_HEADER, length);
  ParsedRecord parsed;
  parsed.consumed = MUX_RECORD_HEADER + length;
  if (channel == static_cast<std::uint8_t>(MuxChannel::Control)) {
    auto message = protocol::decode_message(payload);
    if (!message) return std::unexpected(message.error());
    parsed.record.emplace<protocol::ControlMessage>(std::move(*message));
  } else {
    parsed.record.emplace<base::ByteView>(payload);
  }
  return parsed;
}

}  // namespace

std::expected<std::optional<MuxRecord>, ProtocolError> parse_mux_record(MuxParseBuffer& buffer) {
  base::ByteView avail(buffer.bytes);
  avail = avail.subspan(std::min(buffer.position, avail.size()));
  std::size_t skipped = 0;
  auto parsed = parse_record_view(avail, buffer.preamble_seen, skipped);
  buffer.position += skipped;
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) return std::nullopt;
  buffer.position += (*parsed)->consumed;
  if (auto* message = std::get_if<protocol::ControlMessage>(&(*parsed)->record))
    return MuxRecord(std::in_place_type<protocol::ControlMessage>, std::move(*message));
  base::ByteView payload = std::get<base::ByteView>((*parsed)->record);
  return MuxRecord(std::in_place_type<base::Bytes>, payload.begin(), payload.end());
}

namespace detail {

// What the handle, both transports and the reader thread share.
struct MuxShared {
  std::shared_ptr<StreamCloser> closer;
  const std::size_t datagram_limit;
  const std::size_t control_limit;

  base::Mutex queue_mutex;
  std::deque<protocol::ControlMessage> control_queue GUARDED_BY(queue_mutex);
  std::deque<base::Bytes> datagram_queue GUARDED_BY(queue_mutex);
  // Taken datagrams' buffers, reused by the reader.
  std::vector<base::Bytes> spare_buffers GUARDED_BY(queue_mutex);
  std::optional<TransportError> close_reason GUARDED_BY(queue_mutex);
  std::condition_variable control_ready;
  std::condition_variable datagram_ready;

  // The writer lock, held for one write.
  base::Mutex writer_mutex;
  const std::shared_ptr<StreamWriter> writer GUARDED_BY(writer_mutex);

  // Records sent and not yet taken by a write, whole and in send order. The sender that finds
  // no write under way becomes the writer: it takes every record waiting and writes them in one
  // write, then wakes the senders whose records went out. Positions count record bytes since
  // the start.
  base::Mutex pending_mutex;
  base::Bytes pending GUARDED_BY(pending_mutex);
  base::Bytes spare GUARDED_BY(pending_mutex);  // the last batch's buffer, for the next one
  std::uint64_t appended GUARDED_BY(pending_mutex) = 0;  // end of the last record sent
  std::uint64_t taken GUARDED_BY(pending_mutex) = 0;     // end of the last batch taken by a write
  std::uint64_t written GUARDED_BY(pending_mutex) = 0;   // end of the last batch written
  bool writing GUARDED_BY(pending_mutex) = false;        // a sender is taking or writing a batch
  // The write that failed, and the end of its batch: every record up to there gets its error.
  std::optional<TransportError> write_failure GUARDED_BY(pending_mutex);
  std::uint64_t failed_end GUARDED_BY(pending_mutex) = 0;
  std::condition_variable write_done;  // a write ended, or the link closed

  std::atomic<std::uint64_t> datagrams_received{0};
  std::atomic<std::uint64_t> datagrams_dropped{0};
  std::atomic<bool> closed{false};

  MuxShared(std::shared_ptr<StreamWriter> w, std::shared_ptr<StreamCloser> c, std::size_t datagrams,
            std::size_t controls)
      : closer(std::move(c)), datagram_limit(datagrams), control_limit(controls), writer(std::move(w)) {}

  bool is_closed() const { return closed.load(std::memory_order_acquire); }

  void fail(TransportError reason) {
    {
      base::MutexLock lock(queue_mutex);
      if (!close_reason) close_reason = std::move(reason);
    }
    // Published after the reason: whoever sees the link closed finds the reason with it.
    closed.store(true, std::memory_order_release);
    closer->shutdown();
    control_ready.notify_all();
    datagram_ready.notify_all();
    // A sender that looked at the closed flag before it was set waits by now.
    { base::MutexLock lock(pending_mutex); }
    write_done.notify_all();
  }

  // Datagrams from the reader, queued in recycled buffers under one lock; each that finds the
  // queue full is dropped (and counted).
  void push_datagrams(std::span<const base::ByteView> payloads) {
    if (payloads.empty()) return;
    std::size_t queued = 0;
    std::size_t dropped = 0;
    {
      base::MutexLock lock(queue_mutex);
      for (base::ByteView payload : payloads) {
        if (datagram_queue.size() >= datagram_limit) {
          ++dropped;
          continue;
        }
        base::Bytes buffer;
        if (!spare_buffers.empty()) {
          buffer = std::move(spare_buffers.back());
          spare_buffers.pop_back();
        }
        buffer.assign(payload.begin(), payload.end());
        datagram_queue.push_back(std::move(buffer));
        ++queued;
      }
    }
    // Dropped first: whoever sees the received count also sees the drops among them.
    datagrams_dropped.fetch_add(dropped, std::memory_order_relaxed);
    datagrams_received.fetch_add(payloads.size(), std::memory_order_release);
    if (queued == 1) {
      datagram_ready.notify_one();
    } else if (queued > 1) {
      datagram_ready.notify_all();
    }
  }

  // False when the link had to be closed (too many unread control messages).
  bool push_control(protocol::ControlMessage&& message) {
    bool queued = false;
    {
      base::MutexLock lock(queue_mutex);
      if (control_queue.size() < control_limit) {
        control_queue.push_back(std::move(message));
        queued = true;
      }
    }
    // Woken after the unlock, the receiver does not wait for the lock again at once.
    if (queued) {
      control_ready.notify_one();
      return true;
    }
    fail(TransportError::io(
        EINVAL, fmt::format("the peer sent more than {} control messages that were not read", control_limit)));
    return false;
  }

  // Writes one record, combined with the records of other senders waiting at that moment;
  // returns once it is written, with that write's result.
  std::expected<void, TransportError> write_record(MuxChannel channel, base::ByteView payload) {
    std::uint8_t ch = static_cast<std::uint8_t>(channel);
    if (payload.empty())
      return std::unexpected(TransportError::from_protocol(ProtocolError::invalid_field("stream record length")));
    std::size_t limit = channel_limit(ch);
    if (payload.size() > limit)
      return std::unexpected(TransportError::from_protocol(ProtocolError::too_long(payload.size(), limit)));

    std::array<std::uint8_t, MUX_RECORD_HEADER> header;
    header[0] = ch;
    base::store_be<std::uint32_t>(std::span<std::uint8_t, 4>(header.data() + 1, 4),
                                  static_cast<std::uint32_t>(payload.size()));

    if (is_closed()) return std::unexpected(TransportError::closed());
    base::Bytes batch;
    std::uint64_t batch_end = 0;
    {
      base::MutexLock lock(pending_mutex);
      if (is_closed() || write_failure) return std::unexpected(TransportError::closed());
      pending.insert(pending.end(), header.begin(), header.end());
      pending.insert(pending.end(), payload.begin(), payload.end());
      appended += MUX_RECORD_HEADER + payload.size();
      const std::uint64_t end = appended;
      for (;;) {
        if (written >= end) return {};
        if (write_failure && end <= failed_end) return std::unexpected(*write_failure);
        // A record no write took when the link closed is dropped; one a write took is written
        // or failed with it, whatever closes the link meanwhile.
        if (end > taken && (is_closed() || write_failure)) return std::unexpected(TransportError::closed());
        if (!writing) break;
        lock.wait(write_done);
      }
      writing = true;
      batch = std::move(pending);
      pending = std::move(spare);
      batch_end = appended;
      taken = batch_end;
    }

    std::expected<void, StreamError> sent;
    {
      base::MutexLock lock(writer_mutex);
      sent = writer->write_all(batch);
    }
    std::optional<TransportError> failure;
    if (!sent) failure = stream_failure(sent.error());
    {
      base::MutexLock lock(pending_mutex);
      writing = false;
      if (failure) {
        write_failure = failure;
        failed_end = batch_end;
      } else {
        written = batch_end;
      }
      batch.clear();
      spare = std::move(batch);
    }
    write_done.notify_all();
    if (!failure) return {};
    fail(*failure);
    return std::unexpected(std::move(*failure));
  }

  // The framed encoding without its length prefix, as one channel-0 record.
  std::expected<void, TransportError> send_control(const protocol::ControlMessage& message) {
    auto framed = protocol::encode_framed(message);
    if (!framed) return std::unexpected(TransportError::from_protocol(framed.error()));
    return write_record(MuxChannel::Control, base::ByteView(*framed).subspan(protocol::FRAME_PREFIX_LEN));
  }

  ControlRecvResult recv_control(std::chrono::nanoseconds timeout) {
    std::optional<std::chrono::steady_clock::time_point> deadline;  // read the clock only to wait
    base::MutexLock lock(queue_mutex);
    for (;;) {
      if (!control_queue.empty()) {
        protocol::ControlMessage message = std::move(control_queue.front());
        control_queue.pop_front();
        return message;
      }
      if (close_reason) return std::unexpected(*close_reason);
      if (!deadline) deadline = deadline_after(timeout);
      if (std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
      lock.wait_until(control_ready, *deadline);
    }
  }

  RecvResult recv_datagram(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
    std::optional<std::chrono::steady_clock::time_point> deadline;  // read the clock only to wait
    base::MutexLock lock(queue_mutex);
    for (;;) {
      if (!datagram_queue.empty()) {
        base::Bytes& datagram = datagram_queue.front();
        std::size_t n = std::min(buffer.size(), datagram.size());
        std::memcpy(buffer.data(), datagram.data(), n);
        if (spare_buffers.size() < MAX_SPARE_BUFFERS) spare_buffers.push_back(std::move(datagram));
        datagram_queue.pop_front();
        return n;
      }
      if (close_reason) return std::unexpected(*close_reason);
      if (!deadline) deadline = deadline_after(timeout);
      if (std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
      lock.wait_until(datagram_ready, *deadline);
    }
  }
};

// Held by the handle and the transports (never by the reader thread): the last one to go closes
// the link and joins the thread.
struct MuxOwner {
  std::shared_ptr<MuxShared> shared;
  std::jthread reader;

  ~MuxOwner() {
    shared->fail(TransportError::closed());
    if (reader.joinable()) reader.join();
  }
};

}  // namespace detail

namespace {

void read_loop(std::shared_ptr<detail::MuxShared> shared, std::shared_ptr<StreamReader> reader) {
  // Bytes [start, end) of `buffer` are read and not yet parsed; reads land behind them.
  base::Bytes buffer(READ_BUFFER_SIZE);
  std::size_t start = 0;
  std::size_t end = 0;
  bool preamble_seen = false;
  std::vector<base::ByteView> datagrams;  // parsed from the current block, not yet queued
  datagrams.reserve(64);
  while (!shared->is_closed()) {
    if (start > 0) {
      std::memmove(buffer.data(), buffer.data() + start, end - start);
      end -= start;
      start = 0;
    }
    auto read = reader->read(std::span(buffer.data() + end, MUX_READ_SIZE));
    if (!read) {
      if (classify_errno(read.error().code) == ErrnoClass::Retry) continue;
      shared->fail(stream_failure(read.error()));
      return;
    }
    if (*read == 0) {
      shared->fail(TransportError::closed());
      return;
    }
    end += *read;
    for (;;) {
      std::size_t skipped = 0;
      auto parsed = parse_record_view(base::ByteView(buffer.data() + start, end - start), preamble_seen, skipped);
      start += skipped;
      if (!parsed) {
        shared->push_datagrams(datagrams);
        shared->fail(TransportError::from_protocol(parsed.error()));
        return;
      }
      if (!*parsed) break;
      start += (*parsed)->consumed;
      if (auto* payload = std::get_if<base::ByteView>(&(*parsed)->record)) {
        datagrams.push_back(*payload);
        continue;
      }
      shared->push_datagrams(datagrams);
      datagrams.clear();
      if (!shared->push_control(std::move(std::get<protocol::ControlMessage>((*parsed)->record)))) return;
    }
    // The views point into `buffer`: queue them before the next read moves it.
    shared->push_datagrams(datagrams);
    datagrams.clear();
  }
}

// Channel 0 of a link.
class MuxControlTransport final : public ControlTransport {
 public:
  explicit MuxControlTransport(std::shared_ptr<detail::MuxOwner> owner) : owner_(std::move(owner)) {}
  ~MuxControlTransport() override { owner_->shared->fail(TransportError::closed()); }

  std::expected<void, TransportError> send(const protocol::ControlMessage& message) override {
    return owner_->shared->send_control(message);
  }
  ControlRecvResult recv(std::chrono::nanoseconds timeout) override { return owner_->shared->recv_control(timeout); }

 private:
  std::shared_ptr<detail::MuxOwner> owner_;
};

// Channel 1 of a link.
class MuxDatagramTransport final : public DatagramTransport {
 public:
  explicit MuxDatagramTransport(std::shared_ptr<detail::MuxOwner> owner) : owner_(std::move(owner)) {}
  ~MuxDatagramTransport() override { owner_->shared->fail(TransportError::closed()); }

  std::expected<void, TransportError> send(base::ByteView datagram) override {
    return owner_->shared->write_record(MuxChannel::Datagram, datagram);
  }
  RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    return owner_->shared->recv_datagram(buffer, timeout);
  }
  void confirm_peer() override {}

 private:
  std::shared_ptr<detail::MuxOwner> owner_;
};

}  // namespace

std::expected<MuxLink, TransportError> MuxLink::start(MuxStream stream, std::size_t datagram_limit,
                                                      std::size_t control_limit) {
  auto preamble = stream.writer->write_all(MUX_PREAMBLE);
  if (!preamble) {
    stream.closer->shutdown();
    return std::unexpected(stream_failure(preamble.error()));
  }
  auto owner = std::make_shared<detail::MuxOwner>();
  owner->shared = std::make_shared<detail::MuxShared>(std::move(stream.writer), std::move(stream.closer),
                                                      datagram_limit, control_limit);
  auto started = base::start_thread("mux-read", [shared = owner->shared, reader = std::move(stream.reader)]() mutable {
    read_loop(std::move(shared), std::move(reader));
  });
  if (!started) {
    owner->shared->fail(TransportError::closed());
    return std::unexpected(TransportError::io(started.error().code, started.error().message));
  }
  owner->reader = std::move(*started);
  return MuxLink(std::move(owner));
}

std::expected<MuxLink, TransportError> MuxLink::start_on_stream(int socket_fd, std::size_t datagram_limit,
                                                                std::size_t control_limit) {
  auto stream = socket_stream(socket_fd);
  if (!stream) return std::unexpected(TransportError::io(stream.error().code, stream.error().message));
  return start(std::move(*stream), datagram_limit, control_limit);
}

MuxLink::MuxLink(std::shared_ptr<detail::MuxOwner> owner) : owner_(std::move(owner)) {}

MuxLink::MuxLink(MuxLink&& other) noexcept : owner_(std::move(other.owner_)) {}

MuxLink& MuxLink::operator=(MuxLink&& other) noexcept {
  if (this != &other) {
    close();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

MuxLink::~MuxLink() { close(); }

void MuxLink::close() {
  if (owner_) owner_->shared->fail(TransportError::closed());
}

bool MuxLink::is_closed() const { return !owner_ || owner_->shared->is_closed(); }

std::expected<void, TransportError> MuxLink::send_control(const protocol::ControlMessage& message) {
  if (!owner_) return std::unexpected(TransportError::closed());
  return owner_->shared->send_control(message);
}

ControlRecvResult MuxLink::recv_control(std::chrono::nanoseconds timeout) {
  if (!owner_) return std::unexpected(TransportError::closed());
  return owner_->shared->recv_control(timeout);
}

std::expected<void, TransportError> MuxLink::send_datagram(base::ByteView datagram) {
  if (!owner_) return std::unexpected(TransportError::closed());
  return owner_->shared->write_record(MuxChannel::Datagram, datagram);
}

RecvResult MuxLink::recv_datagram(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
  if (!owner_) return std::unexpected(TransportError::closed());
  return owner_->shared->recv_datagram(buffer, timeout);
}

std::unique_ptr<ControlTransport> MuxLink::control_transport() const {
  if (!owner_) return nullptr;
  return std::make_unique<MuxControlTransport>(owner_);
}

std::unique_ptr<DatagramTransport> MuxLink::datagram_transport() const {
  if (!owner_) return nullptr;
  return std::make_unique<MuxDatagramTransport>(owner_);
}

std::uint64_t MuxLink::datagrams_received() const {
  return owner_ ? owner_->shared->datagrams_received.load(std::memory_order_acquire) : 0;
}

std::uint64_t MuxLink::datagrams_dropped() const {
  return owner_ ? owner_->shared->datagrams_dropped.load(std::memory_order_relaxed) : 0;
}

}  // namespace lumaro::transport
