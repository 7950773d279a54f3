// A seeded, deterministic lossy datagram path for tests and benchmarks.
//
// LossyChannel is the fault model: each datagram pushed into it is dropped (independently at
// random, or as part of a burst of consecutive losses, or by a caller's filter), held back and
// delivered after a few later datagrams (reordering), or delivered, possibly twice. The same
// seed and the same datagrams give the same outcome on every run and platform. Not thread-safe.
//
// LossyTransport is a decorator: it wraps (and owns) any DatagramTransport and passes what goes
// through `send` through a LossyChannel; `recv` and `confirm_peer` go straight to the inner
// transport. Datagrams held back for reordering go out behind later sends, or on flush().
//
// make_lossy_pair builds two in-process endpoints joined by one LossyChannel per direction,
// each delivering into the other endpoint's bounded inbox (a full inbox drops the datagram and
// counts it). An endpoint may be told to behave like the host's UDP endpoint: no send before
// confirm_peer followed a received datagram (NoClientAddress). Sending to an endpoint that was
// dropped gives Closed.
//
// Threads: the decorator and the endpoints may be used from several threads at once (one mutex
// per direction, held while a datagram is pushed through, including the inner send).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/mutex.h"
#include "lumaro/transport/datagram_transport.h"

namespace lumaro::transport {

// What became of one datagram pushed into a LossyChannel.
enum class LossyFate : std::uint8_t {
  Delivered,    // passed on (also a late one that had been held back)
  Duplicate,    // the second copy of a duplicated datagram
  Dropped,      // independent random loss
  BurstDropped, // part of a burst of consecutive losses
  Filtered,     // dropped by the caller's filter
  Overflowed,   // the receiving inbox was full (in-process pair only)
};

struct LossyLinkConfig {
  std::uint64_t seed = 1;
  double loss_rate = 0.0;        // chance that a datagram is lost on its own
  double burst_rate = 0.0;       // chance that a datagram starts a burst of losses
  std::uint32_t burst_min = 2;   // datagrams lost in one burst, drawn from burst_min..burst_max
  std::uint32_t burst_max = 6;
  double reorder_rate = 0.0;     // chance that a delivered datagram is held back
  std::uint32_t reorder_depth = 3;  // later datagrams that overtake a held one
  std::size_t max_held = 64;     // at most this many held back at once
  double duplicate_rate = 0.0;   // chance that a delivered datagram is delivered twice
  std::size_t inbox_limit = 8192;  // in-process pair: datagrams waiting in one inbox
  // When set and true for a datagram, it is dropped before anything else is drawn.
  std::function<bool(base::ByteView)> drop_if;
  // Told of every datagram and what became of it (called with the direction's lock held).
  std::function<void(base::ByteView, LossyFate)> observe;
};

struct LossyLinkStats {
  std::uint64_t pushed = 0;      // datagrams offered
  std::uint64_t delivered = 0;   // copies passed on, duplicates included
  std::uint64_t dropped = 0;
  std::uint64_t burst_dropped = 0;
  std::uint64_t filtered = 0;
  std::uint64_t reordered = 0;   // held back and passed on later
  std::uint64_t duplicated = 0;
  std::uint64_t overflowed = 0;
  bool operator==(const LossyLinkStats&) const = default;
};

class LossyChannel {
 public:
  // Receives each datagram that comes out; false means it could not be taken (it is counted
  // as overflowed).
  using Emit = std::function<bool(base::ByteView)>;

  explicit LossyChannel(LossyLinkConfig config);

  void push(base::ByteView datagram, const Emit& emit);
  // Passes on every datagram still held back, oldest first.
  void flush(const Emit& emit);

  const LossyLinkStats& stats() const { return stats_; }
  const LossyLinkConfig& config() const { return config_; }
  std::size_t held() const { return held_.size(); }

 private:
  struct Held {
    std::uint32_t countdown;
    base::Bytes bytes;
  };

  double draw();  // uniform in [0, 1)
  void deliver(base::ByteView datagram, LossyFate fate, const Emit& emit);
  void note(base::ByteView datagram, LossyFate fate);

  LossyLinkConfig config_;
  std::mt19937_64 rng_;
  std::uint32_t burst_left_ = 0;
  std::deque<Held> held_;
  LossyLinkStats stats_;
};

class LossyTransport final : public DatagramTransport {
 public:
  LossyTransport(std::unique_ptr<DatagramTransport> inner, LossyLinkConfig config);

  // Pushes the datagram through the channel; the first failure of the inner send is returned
  // (a datagram the channel dropped is a success, as on the network).
  std::expected<void, TransportError> send(base::ByteView datagram) override;
  RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override;
  void confirm_peer() override;

  // Sends what is still held back.
  std::expected<void, TransportError> flush();
  LossyLinkStats stats() const;
  DatagramTransport& inner() { return *inner_; }

 private:
  std::expected<void, TransportError> run(const std::function<void(const LossyChannel::Emit&)>& step);

  std::unique_ptr<DatagramTransport> inner_;
  mutable base::Mutex mutex_;
  LossyChannel channel_ GUARDED_BY(mutex_);
};

namespace detail {
struct LossyPairCore;
}

// One end of an in-process pair.
class LossyEndpoint final : public DatagramTransport {
 public:
  ~LossyEndpoint() override;

  std::expected<void, TransportError> send(base::ByteView datagram) override;
  RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override;
  void confirm_peer() override;

  // Passes on what this end's outgoing channel still holds back.
  std::expected<void, TransportError> flush();
  // The outgoing direction's counts.
  LossyLinkStats stats() const;
  // Datagrams waiting in this end's inbox.
  std::size_t pending() const;
  std::uint64_t confirmations() const;

 private:
  friend std::pair<std::unique_ptr<LossyEndpoint>, std::unique_ptr<LossyEndpoint>> make_lossy_pair(
      LossyLinkConfig, LossyLinkConfig, bool, bool);
  LossyEndpoint(std::shared_ptr<detail::LossyPairCore> core, int side);

  std::shared_ptr<detail::LossyPairCore> core_;
  int side_;
};

// Two joined endpoints: what `first` sends goes through `first_to_second` into the second's
// inbox, and the other way round. With `first_needs_peer` (or `second_needs_peer`) that end
// refuses to send (NoClientAddress) until confirm_peer followed a datagram it received.
std::pair<std::unique_ptr<LossyEndpoint>, std::unique_ptr<LossyEndpoint>> make_lossy_pair(
    LossyLinkConfig first_to_second, LossyLinkConfig second_to_first, bool first_needs_peer = false,
    bool second_needs_peer = false);

}  // namespace lumaro::transport
