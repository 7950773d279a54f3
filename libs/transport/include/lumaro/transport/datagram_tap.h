// DatagramTap: a DatagramTransport that passes every call to the transport it wraps and lets the
// app engine watch the traffic: a seen flag raised while the engine watches, a one-shot sample
// handed over with the first outgoing media datagram after the engine left one, and the link's
// rates at most once a second.
//
// Ownership: owns the wrapped transport; the flags, the slot and the sink are shared with the
// engine. Threads: all operations may run on several threads at once; the statistics lock is
// held only while counting, never while calling the sink or the wrapped transport. Errors: the
// wrapped transport's, unchanged; nothing of the watching can fail.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lumaro/base/bytes.h"
#include "lumaro/transport/datagram_transport.h"

namespace lumaro::transport {

// Names the session's device in the engine's messages.
using TapIdentity = std::array<std::uint8_t, 32>;
// What the engine leaves in the one-shot slot; its meaning belongs to the engine.
using LinkSample = std::array<std::uint8_t, 12>;

// The shared one-shot slot: the engine puts a sample, the tap takes it once. After the first
// successful take the slot is done and gives nothing any more.
class LatestSlot {
 public:
  void put(const LinkSample& sample);
  // Nothing at once when done; otherwise empties the slot and, when a sample was there, marks
  // the slot done and gives it.
  std::optional<LinkSample> take();
  bool is_done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::optional<LinkSample> value_;
};

struct LinkRates {
  bool any_frame = false;
  double frames_per_second = 0;
  double megabits_per_second = 0;
  double mean_delay_ms = 0;
  bool operator==(const LinkRates&) const = default;
};

// Counts of one tapped link between two rate reports. Not thread-safe: the tap keeps it under
// its statistics lock.
class LiveStats {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit LiveStats(TimePoint start) : since_(start) {}

  // Counts one sent datagram of `length` bytes when it decodes as a media datagram; the last
  // fragment of a frame also counts one frame and its delay since its presentation time
  // (`now_us` and the presentation time are both on the session's clock; 0 when it lies ahead).
  void count_datagram(base::ByteView datagram, std::size_t length, std::uint64_t now_us);

  // Nothing within one second of the last rates; otherwise the rates over the time since then,
  // and the counts start again from `now`.
  std::optional<LinkRates> take_rates(TimePoint now);

 private:
  TimePoint since_;
  std::uint64_t bytes_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t delay_sum_us_ = 0;
};

// Where the tap's samples and rates go; the engine posts them to its app thread. Never fails
// towards the tap and must return quickly.
class EngineSink {
 public:
  virtual ~EngineSink() = default;
  virtual void send_link_rates(const TapIdentity& identity, const LinkRates& rates) = 0;
  virtual void send_link_sample(const TapIdentity& identity, const LinkSample& sample) = 0;
};

// What the engine shares with one tap. Null members are simply absent.
struct TapShared {
  TapIdentity identity{};
  std::shared_ptr<std::atomic<bool>> watch;
  std::shared_ptr<std::atomic<bool>> seen;
  std::shared_ptr<EngineSink> sink;
  std::shared_ptr<LatestSlot> slot;
};

class DatagramTap final : public DatagramTransport {
 public:
  using Clock = std::function<LiveStats::TimePoint()>;

  // The tap's start instant is the clock's value now; `clock` defaults to the steady clock. The
  // microseconds that delays are measured with count from `media_origin`, the instant the
  // session's presentation times count from; by default the tap's start.
  DatagramTap(std::unique_ptr<DatagramTransport> inner, TapShared shared, Clock clock = {},
              std::optional<LiveStats::TimePoint> media_origin = std::nullopt);

  std::expected<void, TransportError> send(base::ByteView datagram) override;
  RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override;
  void confirm_peer() override;

  const TapIdentity& identity() const { return shared_.identity; }
  DatagramTransport& inner() { return *inner_; }

 private:
  void mark_seen();

  std::unique_ptr<DatagramTransport> inner_;
  TapShared shared_;
  Clock clock_;
  LiveStats::TimePoint start_;
  LiveStats::TimePoint media_origin_;

  std::mutex stats_mutex_;
  LiveStats stats_;
};

}  // namespace lumaro::transport
