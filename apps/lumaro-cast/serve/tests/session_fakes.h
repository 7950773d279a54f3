// Real-time doubles for one session: a control channel and a video channel fed by the test,
// a frame source and an encoder that make small frames, a pointer that moves, and a display
// keeper that records its calls. Every wait is bounded by the time-out it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/base/thread.h"
#include "lumaro/capture/display_keeper.h"
#include "lumaro/host_core/frame_loop.h"
#include "lumaro/host_core/pointer_source.h"
#include "lumaro/protocol/control_message.h"
#include "lumaro/protocol/media_datagram.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/datagram_transport.h"

namespace lumaro::serve::test {

using namespace std::chrono_literals;

// Joins the test to the session's control reader. The test queues messages with push() or sets an
// error with fail(); recv() hands them out on the reader's thread, and send() records what the
// session says. One mutex guards the queue, the error, the record and the reader's name.
class FakeControl final : public transport::ControlTransport {
 public:
  std::expected<void, transport::TransportError> send(const protocol::ControlMessage& message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(message);
    return {};
  }
  transport::ControlRecvResult recv(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mutex_);
    // Stored before the wait, so the name is known even while no message has arrived.
    reader_name_ = base::current_thread_name();
    // The condition is checked before sleeping and after each wake-up, so a message pushed before
    // recv() was called is not missed.
    changed_.wait_for(lock, timeout, [&] { return !incoming_.empty() || failure_; });
    // Waiting messages go ahead of a failure: after push() and then fail(), the reader still gets
    // the message first and meets the error on its next call.
    if (!incoming_.empty()) {
      auto m = std::move(incoming_.front());
      incoming_.pop_front();
      // Says that the reader has taken the goodbye off the queue, not that the session has
      // finished acting on it.
      if (std::holds_alternative<protocol::Goodbye>(m)) goodbye_taken = true;
      return m;
    }
    if (failure_) return std::unexpected(*failure_);
    // An empty optional means the time ran out with no message, which is not an error.
    return std::optional<protocol::ControlMessage>();
  }

  void push(protocol::ControlMessage m) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(m));
    }
    // Notified after the lock is released, so the woken reader does not run straight into a held
    // mutex.
    changed_.notify_all();
  }
  // The error stays set: once the queue is empty, each later recv() returns it again without
  // waiting.
  void fail(transport::TransportError e) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::move(e);
    }
    changed_.notify_all();
  }
  std::vector<protocol::ControlMessage> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // The name this tree gave the thread that read last.
  std::string reader_name() const {
    std::lock_guard lock(mutex_);
    return reader_name_;
  }

  std::atomic<bool> goodbye_taken{false};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<protocol::ControlMessage> incoming_;
  std::optional<transport::TransportError> failure_;
  std::vector<protocol::ControlMessage> sent_;
  std::string reader_name_;
};

// Works like FakeControl, but holds encoded bytes in both directions, so what the test pushes and
// reads back passes through the real datagram coding.
class FakeVideo final : public transport::DatagramTransport {
 public:
  std::expected<void, transport::TransportError> send(base::ByteView datagram) override {
    std::lock_guard lock(mutex_);
    // The view's bytes belong to the caller, so they are copied for later reading.
    sent_.emplace_back(datagram.begin(), datagram.end());
    return {};
  }
  transport::RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mutex_);
    reader_name_ = base::current_thread_name();
    changed_.wait_for(lock, timeout, [&] { return !incoming_.empty() || failure_; });
    if (!incoming_.empty()) {
      const auto d = std::move(incoming_.front());
      incoming_.pop_front();
      // A datagram longer than the buffer is cut to fit and the rest is lost: 1500 bytes into a
      // buffer of 1200 give 1200.
      const std::size_t n = std::min(d.size(), buffer.size());
      std::copy_n(d.begin(), n, buffer.begin());
      return std::optional<std::size_t>(n);
    }
    if (failure_) return std::unexpected(*failure_);
    return std::optional<std::size_t>();
  }
  void confirm_peer() override {}

  void push(const protocol::MediaDatagram& d) {
    base::Bytes bytes;
    (void)protocol::encode_datagram(d, bytes);
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(bytes));
    }
    changed_.notify_all();
  }
  void fail(transport::TransportError e) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::move(e);
    }
    changed_.notify_all();
  }
  std::string reader_name() const {
    std::lock_guard lock(mutex_);
    return reader_name_;
  }
  // index is the position of the kind among the alternatives of MediaDatagram. Bytes that do not
  // decode are skipped without a word, so a test that counts results does not see them.
  std::vector<protocol::MediaDatagram> sent_of_kind(std::size_t index) const {
    std::lock_guard lock(mutex_);
    std::vector<protocol::MediaDatagram> out;
    for (const auto& bytes : sent_) {
      auto d = protocol::decode_datagram(bytes);
      if (d && d->index() == index) out.push_back(*d);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<base::Bytes> incoming_;
  std::optional<transport::TransportError> failure_;
  std::vector<base::Bytes> sent_;
  std::string reader_name_;
};

// A new picture every 5 ms.
class FakeSource final : public host_core::FrameSource {
 public:
  std::expected<std::optional<host_core::SourceFrame>, host_core::PipelineError> acquire_frame(
      host_core::Duration max_wait) override {
    // Sleeps for the shorter of the two times and then returns a frame in either case, so a
    // max_wait of 2 ms gives a picture after about 2 ms.
    std::this_thread::sleep_for(std::min<host_core::Duration>(max_wait, 5ms));
    return host_core::SourceFrame{};
  }
  std::expected<host_core::SourceFrame, host_core::PipelineError> current_frame() override {
    return host_core::SourceFrame{};
  }
  std::expected<void, host_core::PipelineError> reopen() override { return {}; }
  bool is_test_pattern() const override { return true; }
};

// Gives back every submitted picture as a small frame. `before_pump` may fail or throw.
class FakeEncoder final : public host_core::FrameEncoder {
 public:
  // Runs before_pump first, then hands out the oldest queued frame, and sleeps for at most 1 ms if
  // there is none.
  std::expected<std::optional<transport::EncodedFrame>, host_core::PipelineError> pump(
      host_core::Duration wait) override {
    if (before_pump) {
      // Checked before the queue, so a failure is reported even when finished frames are waiting.
      if (auto failure = before_pump()) return std::unexpected(*failure);
    }
    if (!outputs_.empty()) {
      auto f = std::move(outputs_.front());
      outputs_.pop_front();
      ++requests_;
      return f;
    }
    std::this_thread::sleep_for(std::min<host_core::Duration>(wait, 1ms));
    return std::nullopt;
  }
  std::expected<void, host_core::PipelineError> submit(const host_core::SourceFrame&, std::uint64_t pts,
                                                       bool keyframe) override {
    // Takes up one input request, and pump() gives it back with the frame: 1, 0, then 1 again. The
    // count is unsigned, so submit() must be called only while open_input_requests() is above
    // zero; at zero it would wrap to 4294967295.
    --requests_;
    // The picture is ignored. The time stamp and the keyframe flag pass through unchanged, so a
    // test can match a frame to its submit.
    outputs_.push_back(transport::EncodedFrame{base::Bytes(200, 0x5A), pts, keyframe});
    return {};
  }
  std::expected<void, base::TextError> set_mean_bitrate(std::uint32_t) override { return {}; }
  std::string_view encoder_name() const override { return "Fake"; }
  bool warned_bitrate() const override { return warned_; }
  void set_warned_bitrate() override { warned_ = true; }
  bool has_failed() const override { return false; }
  std::uint32_t open_input_requests() const override { return requests_; }
  std::expected<std::uint64_t, base::TextError> free_input_surfaces() const override { return 6u; }

  // Called on the thread that pumps and without a lock, so set it before the session starts using
  // the encoder.
  std::function<std::optional<host_core::PipelineError>()> before_pump;

 private:
  std::deque<transport::EncodedFrame> outputs_;
  std::uint32_t requests_ = 1;
  bool warned_ = false;
};

// A visible pointer that moves one pixel every 10 ms.
class FakePointer final : public host_core::PointerSource {
 public:
  host_core::PictureSize size() const override { return {640, 360}; }
  // The lock covers just the name and ends before the sleep, so reader_name() does not have to
  // wait for it.
  std::optional<host_core::PointerSample> next_sample(host_core::Duration timeout) override {
    {
      std::lock_guard lock(mutex_);
      reader_name_ = base::current_thread_name();
    }
    std::this_thread::sleep_for(std::min<host_core::Duration>(timeout, 10ms));
    host_core::PointerSample s;
    // step_ goes up before it is used, so the first x is 1. The remainder keeps x in 0 to 639,
    // inside the 640 wide picture: step 639 gives 639 and step 640 gives 0.
    s.x = static_cast<std::int32_t>(++step_ % 640);
    s.y = 100;
    s.visible = true;
    return s;
  }

  std::string reader_name() const {
    std::lock_guard lock(mutex_);
    return reader_name_;
  }

 private:
  std::uint32_t step_ = 0;
  mutable std::mutex mutex_;
  std::string reader_name_;
};

class FakeKeeper final : public capture::DisplayKeeper {
 public:
  explicit FakeKeeper(bool refuse = false) : refuse_(refuse) {}
  std::expected<void, base::TextError> keep_displays_on() override {
    // Counted before the refusal, so a refused call shows up in kept as well.
    ++kept;
    if (refuse_) return std::unexpected(base::TextError{"SetThreadExecutionState refused to keep the displays on"});
    return {};
  }
  void allow_displays_off() override { ++released; }

  // Atomic, so a test can read the counts while another thread calls the keeper.
  std::atomic<int> kept{0};
  std::atomic<int> released{0};

 private:
  bool refuse_;
};

}  // namespace lumaro::serve::test
