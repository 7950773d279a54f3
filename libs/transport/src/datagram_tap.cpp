#include "lumaro/transport/datagram_tap.h"

#include <variant>

#include "lumaro/protocol/media_datagram.h"

namespace lumaro::transport {

void LatestSlot::put(const LinkSample& sample) {
  std::lock_guard lock(mutex_);
  value_ = sample;
}

std::optional<LinkSample> LatestSlot::take() {
  if (is_done()) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<LinkSample> out;
  out.swap(value_);
  if (out) done_.store(true, std::memory_order_release);
  return out;
}

void LiveStats::count_datagram(base::ByteView datagram, std::size_t length, std::uint64_t now_us) {
  auto decoded = protocol::decode_datagram(datagram);
  if (!decoded) return;
  bytes_ += length;
  const auto* fragment = std::get_if<protocol::Fragment>(&*decoded);
  if (fragment == nullptr || fragment->fragment_index + 1 != fragment->fragment_count) return;
  ++frames_;
  if (now_us > fragment->presentation_time_us) delay_sum_us_ += now_us - fragment->presentation_time_us;
}

std::optional<LinkRates> LiveStats::take_rates(TimePoint now) {
  const auto elapsed = now - since_;
  if (elapsed < std::chrono::seconds(1)) return std::nullopt;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  LinkRates rates;
  rates.any_frame = frames_ > 0;
  rates.frames_per_second = static_cast<double>(frames_) / seconds;
  rates.megabits_per_second = static_cast<double>(bytes_) * 8.0 / seconds / 1e6;
  rates.mean_delay_ms = frames_ > 0 ? static_cast<double>(delay_sum_us_) / static_cast<double>(frames_) / 1000.0 : 0.0;
  since_ = now;
  bytes_ = 0;
  frames_ = 0;
  delay_sum_us_ = 0;
  return rates;
}

DatagramTap::DatagramTap(std::unique_ptr<DatagramTransport> inner, TapShared shared, Clock clock,
                         std::optional<LiveStats::TimePoint> media_origin)
    : inner_(std::move(inner)),
      shared_(std::move(shared)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      start_(clock_()),
      media_origin_(media_origin.value_or(start_)),
      stats_(start_) {}

void DatagramTap::mark_seen() {
  if (shared_.watch && shared_.seen && shared_.watch->load(std::memory_order_relaxed)) {
    shared_.seen->store(true, std::memory_order_relaxed);
  }
}

std::expected<void, TransportError> DatagramTap::send(base::ByteView datagram) {
  mark_seen();
  if (shared_.slot && !shared_.slot->is_done() && protocol::decode_datagram(datagram)) {
    if (auto sample = shared_.slot->take(); sample && shared_.sink) {
      shared_.sink->send_link_sample(shared_.identity, *sample);
    }
  }

  if (auto sent = inner_->send(datagram); !sent) return sent;

  const auto now = clock_();
  const auto since_start = std::chrono::duration_cast<std::chrono::microseconds>(now - media_origin_).count();
  std::optional<LinkRates> rates;
  {
    std::lock_guard lock(stats_mutex_);
    stats_.count_datagram(datagram, datagram.size(), since_start > 0 ? static_cast<std::uint64_t>(since_start) : 0);
    rates = stats_.take_rates(now);
  }
  if (rates && shared_.sink) shared_.sink->send_link_rates(shared_.identity, *rates);
  return {};
}

RecvResult DatagramTap::recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) {
  mark_seen();
  return inner_->recv(buffer, timeout);
}

void DatagramTap::confirm_peer() { inner_->confirm_peer(); }

}  // namespace lumaro::transport
