#include "lumaro/test_device/video_receiver.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <variant>

#include "lumaro/transport/parity.h"

namespace lumaro::test_device {

using protocol::MAX_FRAGMENT_PAYLOAD;
using transport::TransportError;

namespace {

constexpr std::size_t kReceiveBuffer = 2048;
constexpr std::uint16_t kWholeFrame = 4096;

std::uint32_t sat32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

VideoReceiver::VideoReceiver(std::shared_ptr<transport::DatagramTransport> link, VideoReceiverConfig config,
                             Instant start)
    : link_(std::move(link)),
      config_(config),
      start_(start),
      last_report_(start),
      last_display_report_(start) {
  out_.reserve(protocol::MAX_DATAGRAM);
}

std::uint64_t VideoReceiver::micros(Instant at) const {
  if (at <= start_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(at - start_).count());
}

std::expected<void, TransportError> VideoReceiver::poll(Instant now, std::chrono::nanoseconds wait) {
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  for (std::size_t i = 0; i < config_.max_datagrams_per_poll; ++i) {
    auto got = link_->recv(buffer, i == 0 ? wait : std::chrono::nanoseconds::zero());
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) break;
    handle(base::ByteView(buffer.data(), std::min(**got, buffer.size())), now);
  }
  return tick(now);
}

void VideoReceiver::handle(base::ByteView datagram, Instant now) {
  ++stats_.datagrams;
  stats_.bytes += datagram.size();
  interval_bytes_ += datagram.size();
  auto decoded = protocol::decode_datagram(datagram);
  if (!decoded) {
    ++stats_.undecodable;
    return;
  }
  if (protocol::datagram_epoch(*decoded) != config_.epoch) {
    ++stats_.foreign_epoch;
    return;
  }
  if (const auto* f = std::get_if<protocol::Fragment>(&*decoded)) {
    on_fragment(*f, now);
  } else if (const auto* p = std::get_if<protocol::Parity>(&*decoded)) {
    on_parity(*p, now);
  } else if (const auto* answer = std::get_if<protocol::ProbeAnswer>(&*decoded)) {
    ++stats_.probe_answers;
    const std::uint64_t now_us = micros(now);
    const std::uint64_t held = answer->host_departure_us > answer->host_arrival_us
                                   ? answer->host_departure_us - answer->host_arrival_us
                                   : 0;
    const std::uint64_t elapsed = now_us > answer->device_time ? now_us - answer->device_time : 0;
    round_trip_us_ = sat32(std::min<std::uint64_t>(elapsed > held ? elapsed - held : 0, protocol::MAX_ROUND_TRIP_US));
  } else if (std::holds_alternative<protocol::PointerUpdate>(*decoded)) {
    ++stats_.pointer_updates;
  } else {
    ++stats_.unexpected_kind;
  }
}

VideoReceiver::Pending* VideoReceiver::frame_for(std::uint32_t number, Instant now) {
  if (settled_.contains(number)) return nullptr;
  if (auto it = pending_.find(number); it != pending_.end()) return &it->second;
  const std::uint32_t ahead = number - next_expected_;
  if (ahead >= 0x8000'0000u) return nullptr;  // older than every frame still tracked
  // Frames skipped in the numbering lost every datagram so far: track the nearest ones.
  const std::uint32_t first_gap = ahead > config_.max_gap_frames ? number - config_.max_gap_frames : next_expected_;
  for (std::uint32_t k = first_gap; k != number; ++k) {
    if (settled_.contains(k) || pending_.contains(k)) continue;
    Pending& gap = pending_[k];
    gap.first_seen = now;
    gap.last_activity = now;
  }
  next_expected_ = number + 1;
  Pending& p = pending_[number];
  p.first_seen = now;
  p.last_activity = now;
  return &p;
}

bool VideoReceiver::learn(Pending& p, std::uint16_t count) {
  if (p.known) return p.count == count;
  p.known = true;
  p.count = count;
  p.fragments.assign(count, {});
  p.got.assign(count, Got::Missing);
  p.asked.assign(count, p.nacks > 0);  // a whole-frame nack asked for everything
  return true;
}

void VideoReceiver::on_fragment(const protocol::Fragment& f, Instant now) {
  ++stats_.fragments;
  const std::int64_t delay =
      static_cast<std::int64_t>(micros(now)) - static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                   f.presentation_time_us, std::numeric_limits<std::int64_t>::max()));
  if (delay_samples_ == 0) {
    lowest_delay_ = highest_delay_ = delay;
  } else {
    lowest_delay_ = std::min(lowest_delay_, delay);
    highest_delay_ = std::max(highest_delay_, delay);
  }
  ++delay_samples_;

  Pending* p = frame_for(f.frame_number, now);
  if (p == nullptr) {
    ++stats_.late_datagrams;
    return;
  }
  // A fragment rebuilt from parity carries no flags: the first original one sets them.
  const bool first_fragment = !p->flags_known;
  if (!learn(*p, f.fragment_count) ||
      (!first_fragment && (p->keyframe != f.keyframe || p->pts_us != f.presentation_time_us)) ||
      (f.fragment_index + 1 < f.fragment_count && f.payload.size() != MAX_FRAGMENT_PAYLOAD)) {
    ++stats_.inconsistent;
    return;
  }
  if (first_fragment) {
    p->flags_known = true;
    p->keyframe = f.keyframe;
    p->pts_us = f.presentation_time_us;
  }
  p->last_activity = now;
  const std::uint16_t i = f.fragment_index;
  if (p->got[i] != Got::Missing) {
    ++stats_.duplicate_fragments;
    return;
  }
  p->fragments[i].assign(f.payload.begin(), f.payload.end());
  if (p->asked[i]) {
    p->got[i] = Got::AfterNack;
    ++stats_.fragments_after_nack;
  } else {
    p->got[i] = Got::Original;
    ++p->originals;
  }
  ++p->held;
  // The parity group that holds this fragment may now be one short.
  auto group = p->parity.upper_bound(i);
  if (group != p->parity.begin()) {
    --group;
    if (i < std::uint32_t{group->first} + group->second.length) try_recover(*p, group->first);
  }
  complete_if_done(f.frame_number, now);
}

void VideoReceiver::on_parity(const protocol::Parity& parity, Instant now) {
  ++stats_.parity_datagrams;
  Pending* p = frame_for(parity.frame_number, now);
  if (p == nullptr) {
    ++stats_.late_datagrams;
    return;
  }
  if (!learn(*p, parity.fragment_count)) {
    ++stats_.inconsistent;
    return;
  }
  p->last_activity = now;
  if (p->parity.contains(parity.first)) return;
  p->parity.emplace(parity.first,
                    ParityInfo{parity.group_size, parity.length_parity,
                               base::Bytes(parity.payload.begin(), parity.payload.end())});
  try_recover(*p, parity.first);
  complete_if_done(parity.frame_number, now);
}

void VideoReceiver::try_recover(Pending& p, std::uint16_t group_first) {
  const auto it = p.parity.find(group_first);
  if (it == p.parity.end()) return;
  const ParityInfo& info = it->second;
  const std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{group_first} + info.length, p.count);
  std::optional<std::uint16_t> missing;
  std::vector<base::ByteView> others;
  others.reserve(info.length);
  for (std::uint32_t k = group_first; k < end; ++k) {
    if (p.got[k] == Got::Missing) {
      if (missing) return;  // two or more missing: parity cannot help
      missing = static_cast<std::uint16_t>(k);
    } else {
      others.emplace_back(p.fragments[k]);
    }
  }
  if (!missing) return;
  auto rebuilt = transport::recover_fragment(info.payload, info.length_parity, others);
  if (!rebuilt || (*missing + 1 < p.count && rebuilt->size() != MAX_FRAGMENT_PAYLOAD)) {
    ++stats_.recovery_failures;
    return;
  }
  p.fragments[*missing] = std::move(*rebuilt);
  p.got[*missing] = Got::Parity;
  ++p.held;
  ++stats_.fragments_recovered_by_parity;
}

void VideoReceiver::complete_if_done(std::uint32_t number, Instant now) {
  auto it = pending_.find(number);
  if (it == pending_.end()) return;
  Pending& p = it->second;
  if (!p.known || p.held != p.count) return;
  ReceivedFrame frame;
  frame.number = number;
  frame.pts_us = p.pts_us;
  frame.keyframe = p.keyframe;
  frame.completed_at = now;
  for (std::size_t k = 0; k < p.count; ++k) {
    frame.bytes.insert(frame.bytes.end(), p.fragments[k].begin(), p.fragments[k].end());
    frame.by_parity = frame.by_parity || p.got[k] == Got::Parity;
    frame.by_resend = frame.by_resend || p.got[k] == Got::AfterNack;
  }
  ++stats_.frames_completed;
  if (frame.by_parity) ++stats_.frames_recovered_by_parity;
  if (frame.by_resend) ++stats_.frames_recovered_by_resend;
  interval_expected_ += p.count;
  interval_lost_ += p.count - p.originals;
  if (config_.kept_frames > 0) {
    if (frames_.size() >= config_.kept_frames) frames_.pop_front();
    frames_.push_back(std::move(frame));
  }
  settle(number);
}

void VideoReceiver::settle(std::uint32_t number) {
  pending_.erase(number);
  if (settled_.insert(number).second) settled_order_.push_back(number);
  while (settled_order_.size() > config_.settled_memory) {
    settled_.erase(settled_order_.front());
    settled_order_.pop_front();
  }
}

std::expected<void, TransportError> VideoReceiver::send(const protocol::MediaDatagram& d) {
  if (auto encoded = protocol::encode_datagram(d, out_); !encoded) {
    return std::unexpected(TransportError::from_protocol(encoded.error()));
  }
  return link_->send(out_);
}

std::expected<void, TransportError> VideoReceiver::request_keyframe() {
  auto sent = send(protocol::KeyframeRequest{config_.epoch});
  if (sent) ++stats_.keyframe_requests_sent;
  return sent;
}

std::expected<void, TransportError> VideoReceiver::send_nacks(std::uint32_t number, Pending& p, Instant now) {
  std::vector<protocol::NackRange> ranges;
  if (!p.known) {
    ranges.push_back({0, kWholeFrame});
  } else {
    for (std::uint32_t k = 0; k < p.count;) {
      if (p.got[k] != Got::Missing) {
        ++k;
        continue;
      }
      std::uint32_t run = k;
      while (run < p.count && p.got[run] == Got::Missing) ++run;
      ranges.push_back({static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(run - k)});
      k = run;
    }
  }
  if (ranges.empty()) return {};
  p.last_nack = now;
  ++p.nacks;
  for (std::size_t k = 0; k < p.asked.size(); ++k) {
    if (p.got[k] == Got::Missing) p.asked[k] = true;
  }
  for (std::size_t at = 0; at < ranges.size(); at += protocol::MAX_NACK_RANGES) {
    protocol::Nack nack;
    nack.epoch = config_.epoch;
    nack.frame_number = number;
    const std::size_t end = std::min(ranges.size(), at + protocol::MAX_NACK_RANGES);
    for (std::size_t k = at; k < end; ++k) nack.ranges.push_back(ranges[k]);
    if (auto sent = send(nack); !sent) return sent;
    ++stats_.nacks_sent;
    stats_.nack_ranges_sent += end - at;
  }
  return {};
}

std::expected<void, TransportError> VideoReceiver::tick(Instant now) {
  std::optional<TransportError> failure;
  const auto keep = [&failure](std::expected<void, TransportError> r) {
    if (!r && !failure) failure = std::move(r.error());
  };

  // Give up what ran out of time.
  bool want_keyframe = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const std::uint32_t number = it->first;
    Pending& p = it->second;
    ++it;
    if (now - p.first_seen <= config_.frame_timeout) continue;
    lost_.push_back(LostFrame{number, now, p.count, p.held});
    ++stats_.frames_lost;
    interval_expected_ += p.count;
    interval_lost_ += p.count - p.originals;
    settle(number);
    want_keyframe = true;
  }
  if (want_keyframe && config_.request_keyframes) keep(request_keyframe());

  if (config_.send_nacks) {
    for (auto& [number, p] : pending_) {
      if (p.nacks >= config_.max_nacks_per_frame || now - p.last_activity < config_.nack_delay) continue;
      if (p.last_nack && now - *p.last_nack < config_.nack_retry) continue;
      keep(send_nacks(number, p, now));
    }
  }

  if (now - last_report_ >= config_.report_interval) {
    protocol::ReceiverReport r;
    r.epoch = config_.epoch;
    r.report_number = report_number_++;
    const auto covered = std::chrono::duration_cast<std::chrono::microseconds>(now - last_report_).count();
    r.interval_us = static_cast<std::uint32_t>(std::clamp<std::int64_t>(covered, 1, protocol::MAX_REPORT_INTERVAL_US));
    r.bytes_received = sat32(interval_bytes_);
    r.fragments_expected = sat32(interval_expected_);
    r.fragments_lost = std::min(sat32(interval_lost_), r.fragments_expected);
    r.delay_samples = static_cast<std::uint16_t>(std::min<std::uint32_t>(delay_samples_, 0xFFFF));
    if (delay_samples_ > 0) {
      r.lowest_delay_us = clamp32(lowest_delay_);
      r.highest_delay_us = clamp32(highest_delay_);
    }
    r.round_trip_us = round_trip_us_;
    r.frame_timeout_ms = static_cast<std::uint16_t>(
        std::clamp<std::int64_t>(config_.frame_timeout.count(), 1, protocol::MAX_FRAME_TIMEOUT_MS));
    last_report_ = now;
    interval_bytes_ = interval_expected_ = interval_lost_ = 0;
    delay_samples_ = 0;
    auto sent = send(r);
    if (sent) ++stats_.receiver_reports_sent;
    keep(std::move(sent));
  }

  if (now - last_display_report_ >= config_.display_report_interval) {
    last_display_report_ = now;
    auto sent = send(protocol::DisplayReport{config_.epoch, display_number_++, sat32(stats_.frames_completed),
                                             sat32(stats_.frames_lost)});
    if (sent) ++stats_.display_reports_sent;
    keep(std::move(sent));
  }

  if (config_.probe_interval > std::chrono::nanoseconds::zero() &&
      (!last_probe_ || now - *last_probe_ >= config_.probe_interval)) {
    last_probe_ = now;
    auto sent = send(protocol::Probe{config_.epoch, probe_id_++, micros(now)});
    if (sent) ++stats_.probes_sent;
    keep(std::move(sent));
  }

  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace lumaro::test_device
