#include "lumaro/transport/lossy_link.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <optional>

#include "lumaro/base/mutex.h"

namespace lumaro::transport {

LossyChannel::LossyChannel(LossyLinkConfig config) : config_(std::move(config)), rng_(config_.seed) {}

double LossyChannel::draw() {
  // The top 53 bits of the engine's output, which the standard fixes for a given seed.
  return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

void LossyChannel::note(base::ByteView datagram, LossyFate fate) {
  if (config_.observe) config_.observe(datagram, fate);
}

void LossyChannel::deliver(base::ByteView datagram, LossyFate fate, const Emit& emit) {
  if (emit(datagram)) {
    ++stats_.delivered;
    note(datagram, fate);
  } else {
    ++stats_.overflowed;
    note(datagram, LossyFate::Overflowed);
  }
}

void LossyChannel::push(base::ByteView datagram, const Emit& emit) {
  ++stats_.pushed;
  if (config_.drop_if && config_.drop_if(datagram)) {
    ++stats_.filtered;
    note(datagram, LossyFate::Filtered);
    return;
  }
  if (burst_left_ > 0) {
    --burst_left_;
    ++stats_.burst_dropped;
    note(datagram, LossyFate::BurstDropped);
    return;
  }
  if (config_.burst_rate > 0.0 && draw() < config_.burst_rate) {
    const std::uint32_t lo = std::max<std::uint32_t>(config_.burst_min, 1);
    const std::uint32_t hi = std::max(lo, config_.burst_max);
    const auto length = static_cast<std::uint32_t>(lo + rng_() % (std::uint64_t{hi} - lo + 1));
    burst_left_ = length - 1;
    ++stats_.burst_dropped;
    note(datagram, LossyFate::BurstDropped);
    return;
  }
  if (config_.loss_rate > 0.0 && draw() < config_.loss_rate) {
    ++stats_.dropped;
    note(datagram, LossyFate::Dropped);
    return;
  }
  if (config_.reorder_rate > 0.0 && held_.size() < config_.max_held && draw() < config_.reorder_rate) {
    held_.push_back(Held{std::max<std::uint32_t>(config_.reorder_depth, 1), base::Bytes(datagram.begin(), datagram.end())});
    return;
  }
  deliver(datagram, LossyFate::Delivered, emit);
  if (config_.duplicate_rate > 0.0 && draw() < config_.duplicate_rate) {
    ++stats_.duplicated;
    deliver(datagram, LossyFate::Duplicate, emit);
  }
  // Held datagrams go out once enough later ones have overtaken them.
  for (Held& h : held_) --h.countdown;
  while (!held_.empty()) {
    auto due = std::find_if(held_.begin(), held_.end(), [](const Held& h) { return h.countdown == 0; });
    if (due == held_.end()) break;
    const base::Bytes bytes = std::move(due->bytes);
    held_.erase(due);
    ++stats_.reordered;
    deliver(bytes, LossyFate::Delivered, emit);
  }
}

void LossyChannel::flush(const Emit& emit) {
  while (!held_.empty()) {
    const base::Bytes bytes = std::move(held_.front().bytes);
    held_.pop_front();
    ++stats_.reordered;
    deliver(bytes, LossyFate::Delivered, emit);
  }
}

// ---------------------------------------------------------------------------------------------

LossyTransport::LossyTransport(std::unique_ptr<DatagramTransport> inner, LossyLinkConfig config)
    : inner_(std::move(inner)), channel_(std::move(config)) {}

std::expected<void, TransportError> LossyTransport::run(
    const std::function<void(const LossyChannel::Emit&)>& step) {
  std::optional<TransportError> failure;
  const LossyChannel::Emit emit = [&](base::ByteView d) {
    if (auto sent = inner_->send(d); !sent && !failure) failure = std::move(sent.error());
    return true;
  };
  {
    base::MutexLock lock(mutex_);
    step(emit);
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<void, TransportError> LossyTransport::send(base::ByteView datagram) {
  return run([&](const LossyChannel::Emit& emit) REQUIRES(mutex_) { channel_.push(datagram, emit); });
}

std::expected<void, TransportError> LossyTransport::flush() {
  return run([&](const LossyChannel::Emit& emit) REQUIRES(mutex_) { channel_.flush(emit); });
}

RecvResult LossyTransport::recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
  return inner_->recv(buffer, timeout);
}

void LossyTransport::confirm_peer() { inner_->confirm_peer(); }

LossyLinkStats LossyTransport::stats() const {
  base::MutexLock lock(mutex_);
  return channel_.stats();
}

// ---------------------------------------------------------------------------------------------

namespace detail {

struct LossyPairCore {
  struct Direction {
    explicit Direction(LossyLinkConfig config) : channel(std::move(config)) {}
    base::Mutex mutex;
    LossyChannel channel GUARDED_BY(mutex);
  };

  struct Inbox {
    base::Mutex mutex;
    std::condition_variable arrived;
    std::deque<base::Bytes> queue GUARDED_BY(mutex);
    std::size_t limit = 0;
    bool received_any GUARDED_BY(mutex) = false;
    bool peer_confirmed GUARDED_BY(mutex) = false;
    std::uint64_t confirmations GUARDED_BY(mutex) = 0;
    std::atomic<bool> open{true};
    bool needs_peer = false;
  };

  LossyPairCore(LossyLinkConfig a_to_b, LossyLinkConfig b_to_a)
      : out{Direction(std::move(a_to_b)), Direction(std::move(b_to_a))} {
    inbox[0].limit = out[1].channel.config().inbox_limit;
    inbox[1].limit = out[0].channel.config().inbox_limit;
  }

  std::array<Direction, 2> out;
  std::array<Inbox, 2> inbox;

  // Emits into the inbox of the side opposite `from`.
  LossyChannel::Emit into(int from) {
    Inbox& to = inbox[1 - from];
    return [&to](base::ByteView d) {
      {
        base::MutexLock lock(to.mutex);
        if (to.queue.size() >= to.limit) return false;
        to.queue.emplace_back(d.begin(), d.end());
      }
      to.arrived.notify_one();
      return true;
    };
  }
};

}  // namespace detail

LossyEndpoint::LossyEndpoint(std::shared_ptr<detail::LossyPairCore> core, int side)
    : core_(std::move(core)), side_(side) {}

LossyEndpoint::~LossyEndpoint() { core_->inbox[side_].open.store(false); }

std::expected<void, TransportError> LossyEndpoint::send(base::ByteView datagram) {
  detail::LossyPairCore::Inbox& mine = core_->inbox[side_];
  if (mine.needs_peer) {
    base::MutexLock lock(mine.mutex);
    if (!mine.peer_confirmed) return std::unexpected(TransportError::no_client_address());
  }
  if (!core_->inbox[1 - side_].open.load()) return std::unexpected(TransportError::closed());
  auto& direction = core_->out[side_];
  base::MutexLock lock(direction.mutex);
  direction.channel.push(datagram, core_->into(side_));
  return {};
}

std::expected<void, TransportError> LossyEndpoint::flush() {
  if (!core_->inbox[1 - side_].open.load()) return std::unexpected(TransportError::closed());
  auto& direction = core_->out[side_];
  base::MutexLock lock(direction.mutex);
  direction.channel.flush(core_->into(side_));
  return {};
}

RecvResult LossyEndpoint::recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
  detail::LossyPairCore::Inbox& mine = core_->inbox[side_];
  base::MutexLock lock(mine.mutex);
  if (mine.queue.empty() && timeout > std::chrono::nanoseconds::zero()) {
    lock.wait_for(mine.arrived, timeout, [&]() REQUIRES(mine.mutex) { return !mine.queue.empty(); });
  }
  if (mine.queue.empty()) return std::optional<std::size_t>{};
  const base::Bytes datagram = std::move(mine.queue.front());
  mine.queue.pop_front();
  mine.received_any = true;
  const std::size_t n = std::min(datagram.size(), buffer.size());
  std::copy_n(datagram.begin(), n, buffer.begin());
  return std::optional<std::size_t>{n};
}

void LossyEndpoint::confirm_peer() {
  detail::LossyPairCore::Inbox& mine = core_->inbox[side_];
  base::MutexLock lock(mine.mutex);
  ++mine.confirmations;
  if (mine.received_any) mine.peer_confirmed = true;
}

LossyLinkStats LossyEndpoint::stats() const {
  auto& direction = core_->out[side_];
  base::MutexLock lock(direction.mutex);
  return direction.channel.stats();
}

std::size_t LossyEndpoint::pending() const {
  detail::LossyPairCore::Inbox& mine = core_->inbox[side_];
  base::MutexLock lock(mine.mutex);
  return mine.queue.size();
}

std::uint64_t LossyEndpoint::confirmations() const {
  detail::LossyPairCore::Inbox& mine = core_->inbox[side_];
  base::MutexLock lock(mine.mutex);
  return mine.confirmations;
}

std::pair<std::unique_ptr<LossyEndpoint>, std::unique_ptr<LossyEndpoint>> make_lossy_pair(
    LossyLinkConfig first_to_second, LossyLinkConfig second_to_first, bool first_needs_peer, bool second_needs_peer) {
  auto core = std::make_shared<detail::LossyPairCore>(std::move(first_to_second), std::move(second_to_first));
  core->inbox[0].needs_peer = first_needs_peer;
  core->inbox[1].needs_peer = second_needs_peer;
  return {std::unique_ptr<LossyEndpoint>(new LossyEndpoint(core, 0)),
          std::unique_ptr<LossyEndpoint>(new LossyEndpoint(core, 1))};
}

}  // namespace lumaro::transport
