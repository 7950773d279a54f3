#include "lumaro/transport/stream_link.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "link_deadline.h"
#include "lumaro/base/mutex.h"
#include "lumaro/base/thread.h"
#include "lumaro/transport/transport_error.h"

namespace lumaro::transport {
namespace {

constexpr std::array<std::uint8_t, 4> LINK_MAGIC = {'L', 'M', 'U', 'X'};

// A byte FIFO: appends at the back, takes from the front, compacts now and then.
class ByteQueue {
 public:
  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }

  void append(base::ByteView bytes) {
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    }
    if (bytes.empty()) return;
    std::size_t old = data_.size();
    data_.resize(old + bytes.size());
    std::memcpy(data_.data() + old, bytes.data(), bytes.size());
  }

  std::size_t take(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), size());
    std::memcpy(out.data(), data_.data() + head_, n);
    head_ += n;
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    } else if (head_ >= 65536 && head_ * 2 >= data_.size()) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return n;
  }

 private:
  base::Bytes data_;
  std::size_t head_ = 0;
};

StreamError broken_pipe(std::string text) { return StreamError{EPIPE, std::move(text)}; }

}  // namespace

namespace detail {

// The current session: its receive buffer and its generation.
struct LinkSession {
  ByteQueue buffer;
  std::uint32_t generation = 0;
};

struct LinkState {
  explicit LinkState(std::shared_ptr<DeviceStream> stream) : device(std::move(stream)) {}

  base::Mutex mutex;
  std::condition_variable changed;
  bool new_session GUARDED_BY(mutex) = false;
  std::uint32_t new_generation GUARDED_BY(mutex) = 0;
  std::array<std::uint8_t, 4> window GUARDED_BY(mutex){};
  std::size_t window_len GUARDED_BY(mutex) = 0;
  std::optional<LinkSession> current GUARDED_BY(mutex);
  std::uint32_t session_counter GUARDED_BY(mutex) = 0;
  std::optional<std::string> close_reason GUARDED_BY(mutex);

  // Writes to the device; taken before `mutex`.
  base::Mutex write_mutex ACQUIRED_BEFORE(mutex);
  std::shared_ptr<DeviceStream> device GUARDED_BY(write_mutex);

  bool is_current(std::uint32_t generation) const REQUIRES(mutex) {
    return current.has_value() && current->generation == generation;
  }

  void close_with(std::string reason) {
    {
      base::MutexLock lock(mutex);
      if (!close_reason) close_reason = std::move(reason);
    }
    changed.notify_all();
  }

  void end_session(std::uint32_t generation) {
    {
      base::MutexLock lock(mutex);
      if (!is_current(generation)) return;
      current.reset();
      window_len = 0;
      if (new_session && new_generation == generation) new_session = false;
    }
    changed.notify_all();
  }

  // Feeds bytes read from the device into the current session, or scans them for the magic.
  void push(base::ByteView bytes) {
    {
      base::MutexLock lock(mutex);
      while (!close_reason && current && current->buffer.size() >= LINK_SESSION_BUFFER_LIMIT)
        lock.wait_for(changed, LINK_WAIT_SLICE);
      if (!current) bytes = scan_for_magic(bytes);
      if (current) current->buffer.append(bytes);
    }
    changed.notify_all();
  }

  // Drops bytes until the window holds the magic; then starts a session (which begins with the
  // magic) and gives the bytes after it. Gives nothing when no magic completed.
  base::ByteView scan_for_magic(base::ByteView bytes) REQUIRES(mutex) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (window_len == window.size()) {
        std::copy(window.begin() + 1, window.end(), window.begin());
        --window_len;
      }
      window[window_len++] = bytes[i];
      if (window_len == window.size() && window == LINK_MAGIC) {
        window_len = 0;
        std::uint32_t generation = session_counter++;
        current.emplace();
        current->generation = generation;
        current->buffer.append(LINK_MAGIC);
        new_session = true;
        new_generation = generation;
        return bytes.subspan(i + 1);
      }
    }
    return {};
  }
};

}  // namespace detail

namespace {

void run_link_reader(std::shared_ptr<detail::LinkState> state, std::shared_ptr<DeviceStream> device) {
  base::Bytes buffer(LINK_DEVICE_READ_SIZE, 0);
  for (;;) {
    {
      base::MutexLock lock(state->mutex);
      if (state->close_reason) break;
    }
    auto read = device->read(buffer);
    if (read) {
      if (*read == 0) {
        state->close_with("the peer closed the link");
        break;
      }
      state->push(base::ByteView(buffer.data(), *read));
      continue;
    }
    if (classify_errno(read.error().code) == ErrnoClass::Retry) continue;
    state->close_with(read.error().text());
    break;
  }
}

// A LinkStream as reader, writer and closer of one MuxStream.
class LinkStreamParts final : public StreamReader, public StreamWriter, public StreamCloser {
 public:
  explicit LinkStreamParts(LinkStream stream) : stream_(std::move(stream)) {}
  StreamReadResult read(std::span<std::uint8_t> buffer) override { return stream_.read(buffer); }
  std::expected<void, StreamError> write_all(base::ByteView bytes) override {
    auto written = stream_.write(bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  }
  void shutdown() override { stream_.end_session(); }

 private:
  LinkStream stream_;
};

}  // namespace

// LinkStream

LinkStream::LinkStream(std::shared_ptr<detail::LinkState> state, std::uint32_t generation)
    : state_(std::move(state)), generation_(generation) {}

LinkStream::LinkStream(LinkStream&& other) noexcept
    : state_(std::move(other.state_)), generation_(other.generation_) {}

LinkStream& LinkStream::operator=(LinkStream&& other) noexcept {
  if (this != &other) {
    end_session();
    state_ = std::move(other.state_);
    generation_ = other.generation_;
  }
  return *this;
}

LinkStream::~LinkStream() { end_session(); }

void LinkStream::end_session() {
  if (state_) state_->end_session(generation_);
}

StreamReadResult LinkStream::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || !state_) return 0;
  detail::LinkState& s = *state_;
  base::MutexLock lock(s.mutex);
  lock.wait_for(s.changed, LINK_WAIT_SLICE, [&]() REQUIRES(s.mutex) {
    return s.close_reason.has_value() || !s.is_current(generation_) || !s.current->buffer.empty();
  });
  if (!s.is_current(generation_)) return 0;
  if (s.current->buffer.empty()) {
    if (s.close_reason) return 0;
    return std::unexpected(StreamError::from_errno(ETIMEDOUT));
  }
  std::size_t n = s.current->buffer.take(buffer);
  lock.unlock();
  s.changed.notify_all();
  return n;
}

std::expected<std::size_t, StreamError> LinkStream::write(base::ByteView bytes) {
  if (!state_) return std::unexpected(broken_pipe("this stream was closed"));
  detail::LinkState& s = *state_;
  base::MutexLock write_lock(s.write_mutex);
  {
    base::MutexLock lock(s.mutex);
    if (s.close_reason) return std::unexpected(broken_pipe("the link ended: " + *s.close_reason));
    if (!s.is_current(generation_)) return std::unexpected(broken_pipe("this stream was closed"));
  }
  auto written = s.device->write(bytes);
  if (written) return bytes.size();
  if (written.error().code == ETIMEDOUT) {
    s.end_session(generation_);
  } else {
    s.close_with("writing failed: " + written.error().text());
  }
  return std::unexpected(std::move(written.error()));
}

MuxStream LinkStream::into_mux_stream(LinkStream stream) {
  auto parts = std::make_shared<LinkStreamParts>(std::move(stream));
  return MuxStream{parts, parts, parts};
}

// Link

std::expected<Link, StreamError> Link::spawn_reader(std::shared_ptr<DeviceStream> device) {
  Link link;
  link.state_ = std::make_shared<detail::LinkState>(device);
  auto started = base::start_thread("stream-link", [state = link.state_, device = std::move(device)]() mutable {
    run_link_reader(std::move(state), std::move(device));
  });
  if (!started) {
    link.state_->close_with("closed by this side");
    return std::unexpected(StreamError{started.error().code, started.error().message});
  }
  link.thread_ = std::move(*started);
  return link;
}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Link::~Link() { stop(); }

void Link::stop() {
  if (state_) close();
  if (thread_.joinable()) thread_.join();
}

void Link::close() {
  if (state_) state_->close_with("closed by this side");
}

std::optional<std::string> Link::close_reason() const {
  if (!state_) return std::nullopt;
  base::MutexLock lock(state_->mutex);
  return state_->close_reason;
}

std::expected<std::optional<LinkStream>, StreamError> Link::next_session(std::chrono::nanoseconds timeout) {
  if (!state_) return std::unexpected(broken_pipe("the link ended: closed by this side"));
  detail::LinkState& s = *state_;
  auto deadline = detail::deadline_after(timeout);
  base::MutexLock lock(s.mutex);
  for (;;) {
    if (s.new_session) {
      s.new_session = false;
      return std::optional<LinkStream>(LinkStream(state_, s.new_generation));
    }
    if (s.close_reason) return std::unexpected(broken_pipe("the link ended: " + *s.close_reason));
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    lock.wait_until(s.changed, deadline);
  }
}

}  // namespace lumaro::transport
