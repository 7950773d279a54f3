// FrameSender's side of the device's feedback: poll_feedback and what it hands each kind to.
#include <array>
#include <variant>

#include "lumaro/transport/frame_sender.h"
#include "sender_math.h"

namespace lumaro::transport {

using namespace std::chrono_literals;

namespace {

constexpr auto kUnknownRttMargin = 50ms;
constexpr auto kLongestRttMargin = 1s;
constexpr auto kExtraMargin = 100ms;
constexpr std::int64_t kCongestedQueueingUs = 10000;
constexpr std::size_t kProbeAnswerBufferCapacity = 64;

}  // namespace

bool FrameSender::keyframe_request_is_stale_locked(Instant at) const {
  if (!last_keyframe_sent_) return false;
  // Bytes x 8 / (kbit/s x 1000) seconds, in nanoseconds; keyframes are at most 4726784 bytes, so
  // the product stays far inside 64 bits.
  const std::uint64_t kbps = std::max<std::uint32_t>(rate_.target_kbps(), 1);
  const std::chrono::nanoseconds transfer(static_cast<std::int64_t>(last_keyframe_bytes_ * 8'000'000u / kbps));
  const std::chrono::nanoseconds margin =
      std::min<std::chrono::nanoseconds>(round_trip_.value_or(kUnknownRttMargin), kLongestRttMargin) + kExtraMargin;
  return at - *last_keyframe_sent_ < transfer + margin;
}

std::optional<RateDecision> FrameSender::apply_report(const protocol::ReceiverReport& report, Instant at) {
  base::MutexLock lock(state_mutex_);
  if (report_seen_ && !sequence_is_newer(report.report_number, report_sequence_)) {
    counters_.reports_ignored = detail::sat_add(counters_.reports_ignored, 1);
    return std::nullopt;
  }
  report_seen_ = true;
  report_sequence_ = report.report_number;
  if (report.round_trip_us != 0) {
    round_trip_ = std::chrono::microseconds(report.round_trip_us);
  } else {
    round_trip_.reset();
  }
  frame_timeout_ = std::chrono::milliseconds(report.frame_timeout_ms);
  const RateDecision decision = rate_.on_report(RateReport::from(report), at);
  const auto q = rate_.last_queueing_delay_us();
  const bool suppress = decision.frame_rate_divisor > 1 || (q && *q >= kCongestedQueueingUs);
  loss_.on_report(report.fragments_expected, report.fragments_lost, suppress, at);
  return decision;
}

void FrameSender::note_feedback(Instant at) {
  base::MutexLock lock(state_mutex_);
  last_feedback_ = at;
}

std::expected<FeedbackEvent, TransportError> FrameSender::poll_feedback(std::chrono::nanoseconds timeout) {
  using Kind = FeedbackEvent::Kind;
  std::array<std::uint8_t, FEEDBACK_BUFFER_LEN> buffer{};
  auto got = sink_->recv(buffer, timeout);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return FeedbackEvent::of(Kind::Nothing);

  const Instant received = now();
  const std::uint64_t received_us = media_us(received);
  const std::size_t length = std::min(**got, buffer.size());

  const auto ignore = [this] {
    base::MutexLock lock(state_mutex_);
    counters_.ignored = detail::sat_add(counters_.ignored, 1);
    return FeedbackEvent::of(Kind::Ignored);
  };
  const auto valid = [this](FeedbackEvent e) {
    note_feedback(now());
    return e;
  };

  auto decoded = protocol::decode_datagram(base::ByteView(buffer.data(), length));
  if (!decoded || protocol::datagram_epoch(*decoded) != epoch_) return ignore();

  if (const auto* nack = std::get_if<protocol::Nack>(&*decoded)) {
    sink_->confirm_peer();
    auto outcome = resend(*nack);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return valid(FeedbackEvent::resent(outcome->frame_number, outcome->fragments_resent));
  }

  if (std::holds_alternative<protocol::KeyframeRequest>(*decoded)) {
    sink_->confirm_peer();
    {
      base::MutexLock lock(state_mutex_);
      counters_.keyframe_requests = detail::sat_add(counters_.keyframe_requests, 1);
      if (keyframe_request_is_stale_locked(received)) {
        counters_.keyframe_requests_stale = detail::sat_add(counters_.keyframe_requests_stale, 1);
      } else {
        keyframe_wanted_ = true;
        // A keyframe still to come (the first one, or one inside the encoder) answers it.
        const bool coming = !last_keyframe_sent_ || keyframe_inside_;
        if (coming ||
            (last_keyframe_spacing_ && received - *last_keyframe_spacing_ < config_.keyframe_interval)) {
          counters_.keyframe_requests_deferred = detail::sat_add(counters_.keyframe_requests_deferred, 1);
        }
      }
    }
    return valid(FeedbackEvent::of(Kind::KeyframeRequested));
  }

  if (const auto* probe = std::get_if<protocol::Probe>(&*decoded)) {
    sink_->confirm_peer();
    protocol::ProbeAnswer answer;
    answer.epoch = epoch_;
    answer.probe_id = probe->probe_id;
    answer.device_time = probe->device_time;
    answer.host_arrival_us = received_us;
    answer.host_departure_us = media_us(now());
    base::Bytes out;
    out.reserve(kProbeAnswerBufferCapacity);
    if (auto encoded = protocol::encode_datagram(answer, out); !encoded) {
      return std::unexpected(TransportError::from_protocol(encoded.error()));
    }
    if (auto sent = sink_->send(out); !sent) return std::unexpected(std::move(sent.error()));
    return valid(FeedbackEvent::of(Kind::ProbeAnswered));
  }

  if (const auto* report = std::get_if<protocol::ReceiverReport>(&*decoded)) {
    sink_->confirm_peer();
    const auto decision = apply_report(*report, received);
    if (!decision) return FeedbackEvent::of(Kind::Ignored);
    return valid(FeedbackEvent::report_applied(decision->target_kbps, decision->frame_rate_divisor));
  }

  if (const auto* display = std::get_if<protocol::DisplayReport>(&*decoded)) {
    sink_->confirm_peer();
    {
      base::MutexLock lock(state_mutex_);
      if (display_.seen && !sequence_is_newer(display->report_number, display_.sequence)) {
        counters_.reports_ignored = detail::sat_add(counters_.reports_ignored, 1);
        return FeedbackEvent::of(Kind::Ignored);
      }
      display_ = DisplayReportState{true, display->report_number, display->frames_shown, display->frames_dropped};
      counters_.display_reports = detail::sat_add(counters_.display_reports, 1);
    }
    return valid(FeedbackEvent::of(Kind::DisplayReport));
  }

  // Fragments, probe answers, parity and pointer updates travel the other way.
  return ignore();
}

}  // namespace lumaro::transport
