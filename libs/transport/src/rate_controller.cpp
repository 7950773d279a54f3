/*
 * Chooses a target bitrate and a frame rate divisor from the receiver's reports. add_sent_bytes
 * collects the traffic between reports; on_report compares it with the target, classes the report
 * as Decrease, Hold or Increase, and then lets adjust_frame_rate react to the result. The target
 * may fall below the configured minimum, and the divisor then rises so that each frame keeps
 * enough bits. Timers and probes bring the divisor back one step at a time. State carries over
 * from one report to the next, so the times passed in must come from one clock and not run
 * backwards.
 */
#include "lumaro/transport/rate_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumaro::transport {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::uint64_t kReferencePixels = 1280ULL * 720ULL;
constexpr std::uint64_t kReferenceKbps = 8000;

constexpr nanoseconds kDelayWindow = 15s;
// The delay thresholds are compared with >= on whole microseconds, so 25001 means more than 25 ms;
// the 10001 and 100001 below work the same way.
constexpr std::int64_t kDecreaseDelayUs = 25001;
constexpr std::int64_t kDelayFallUs = 2000;
constexpr std::int64_t kHoldDelayUs = 10001;
constexpr std::int64_t kDeepDelayUs = 100001;
constexpr std::uint32_t kLossFragments = 20;
constexpr double kDecreaseLoss = 0.05;
constexpr double kHoldLoss = 0.02;
constexpr double kFactor = 0.85;
constexpr double kDeepFactor = 0.7;
constexpr double kLossFactorFloor = 0.5;
constexpr nanoseconds kDecreaseSpacing = 500ms;
constexpr nanoseconds kIncreaseAfterDecrease = 1s;
constexpr nanoseconds kRecoveryWindow = 10s;
constexpr double kBelowMinimumCap = 1.1;
constexpr double kReceiveCap = 1.5;
constexpr double kRestoreMargin = 1.2;
constexpr nanoseconds kProbeLength = 2s;
constexpr nanoseconds kBackoffStart = 1s;
constexpr nanoseconds kBackoffMax = 8s;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Microseconds from `from` to `to`, 0 when `to` is earlier.
std::uint64_t micros_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// Truncates towards zero within 0..4294967295; NaN gives 0.
std::uint32_t saturate_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return kU32Max;
  return static_cast<std::uint32_t>(v);
}

// The sum is formed in 64 bits so that it cannot wrap. `b` must not be zero.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) + b - 1) / b);
}

}  // namespace

BitrateLimits BitrateLimits::for_stream(std::uint32_t min_kbps, std::uint32_t max_kbps, std::uint16_t width,
                                        std::uint16_t height) {
  // Scales 8000 kbps at 1280x720 by picture area: 1920x1080 starts at 18000 kbps, before the
  // limits clamp it.
  const std::uint64_t start = std::uint64_t{width} * height * kReferenceKbps / kReferencePixels;
  BitrateLimits limits{min_kbps, max_kbps, static_cast<std::uint32_t>(std::min<std::uint64_t>(start, kU32Max))};
  return limits.normalized();
}

BitrateLimits BitrateLimits::normalized() const {
  BitrateLimits out;
  // The maximum is settled first, since the minimum is cut down to it and the clamp below needs
  // min <= max. With both at least 1, later divisions by the minimum are defined.
  out.max_kbps = max_kbps == 0 ? 1 : max_kbps;
  out.min_kbps = min_kbps == 0 ? 1 : std::min(min_kbps, out.max_kbps);
  out.start_kbps = std::clamp(start_kbps, out.min_kbps, out.max_kbps);
  return out;
}

RateController::RateController(BitrateLimits limits, Instant now)
    : created_(now),
      limits_(limits.normalized()),
      target_(limits_.start_kbps),
      previous_report_(now),
      lowest_(limits_.start_kbps),
      highest_(limits_.start_kbps),
      last_change_(now) {
  backoff_.fill(kBackoffStart);
  timeline_.push_back({0, target_, 1});
}

void RateController::add_sent_bytes(std::uint64_t bytes) {
  // Compares against the room left instead of adding first, so the counter sticks at its maximum
  // and does not wrap.
  sent_bytes_ = bytes > std::numeric_limits<std::uint64_t>::max() - sent_bytes_
                    ? std::numeric_limits<std::uint64_t>::max()
                    : sent_bytes_ + bytes;
}

bool RateController::probe_running(Instant now) const {
  return probe_ && now - probe_->started < kProbeLength;
}

std::chrono::nanoseconds& RateController::backoff(std::uint32_t divisor) {
  // One wait is kept for each divisor from 1 to 5; values outside that range share the nearest
  // slot.
  return backoff_[std::clamp<std::uint32_t>(divisor, 1, 5) - 1];
}

std::chrono::nanoseconds RateController::probe_backoff(std::uint32_t divisor) const {
  return backoff_[std::clamp<std::uint32_t>(divisor, 1, 5) - 1];
}

RateDecision RateController::on_report(const RateReport& report, Instant now) {
  ++reports_;
  const std::uint32_t old_target = target_;
  const std::uint32_t old_divisor = divisor_;

  const std::uint64_t interval = std::max<std::uint64_t>(report.interval_us, 1);
  // Bytes times 8000 over microseconds is kbps: 125000 bytes in 100000 us are 10000 kbps.
  const auto receive_kbps = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{report.bytes_received} * 8000 / interval, kU32Max));

  const std::uint64_t since_previous = std::max<std::uint64_t>(micros_between(previous_report_, now), 1);
  // The send rate is measured over the local time between two reports, not over the interval
  // stated in the report. The count restarts at zero for the next one.
  const Wide send_kbps = Wide{sent_bytes_} * 8000 / since_previous;
  sent_bytes_ = 0;
  previous_report_ = now;

  // Delay is blamed on the bitrate only when at least half the target was really sent, or while a
  // probe runs.
  const bool loaded = probe_running(now) || send_kbps * 2 >= Wide{target_};

  const bool has_q = report.delay_samples >= 3;
  std::int64_t q = 0;
  if (has_q) {
    // `q` is the rise over the lowest delay of the last 15 s, so a constant part of the delay
    // cancels: a low of 40 ms and 70 ms now give 30000. The new sample goes in first, which means
    // the window is never emptied by the trimming and `q` is never negative.
    delay_window_.emplace_back(now, report.lowest_delay_us);
    while (now - delay_window_.front().first > kDelayWindow) delay_window_.pop_front();
    std::int64_t smallest = delay_window_.front().second;
    for (const auto& sample : delay_window_) smallest = std::min(smallest, sample.second);
    q = report.lowest_delay_us - smallest;
  }

  const bool loss_counts = report.fragments_expected >= kLossFragments;
  const double loss = report.fragments_expected == 0
                          ? 0.0
                          : static_cast<double>(report.fragments_lost) / static_cast<double>(report.fragments_expected);

  Case c = Case::Increase;
  // A queue that is already draining is not cut again: after 60 ms, a reading of 50 ms lies below
  // 60 - 2 ms and ends as Hold unless loss is high. Loss above 5% cuts the rate whether or not the
  // link was loaded.
  if (has_q && q >= kDecreaseDelayUs && loaded && (!previous_q_ || q >= *previous_q_ - kDelayFallUs)) {
    c = Case::Decrease;
  } else if (loss_counts && loss > kDecreaseLoss) {
    c = Case::Decrease;
  } else if ((has_q && q >= kHoldDelayUs) || (loss_counts && loss >= kHoldLoss)) {
    c = Case::Hold;
  }
  if (has_q) previous_q_ = q;

  switch (c) {
    case Case::Decrease:
      decrease(q, has_q, loss_counts ? loss : 0.0, receive_kbps, now);
      break;
    case Case::Hold:
      break;
    case Case::Increase:
      increase(receive_kbps, now);
      break;
  }

  // Must follow the switch, because it works on the target and divisor the case has just set.
  adjust_frame_rate(c, send_kbps, now);

  if (target_ != old_target || divisor_ != old_divisor) {
    // Weights the old target by the time it was in force; summary adds the stretch that is still
    // open.
    kbps_us_sum_ += Wide{old_target} * micros_between(last_change_, now);
    last_change_ = now;
    if (target_ > old_target) ++increases_;
    lowest_ = std::min(lowest_, target_);
    highest_ = std::max(highest_, target_);
    highest_divisor_ = std::max(highest_divisor_, divisor_);
    if (timeline_.size() < TIMELINE_CAPACITY) {
      timeline_.push_back({micros_between(created_, now) / 1000, target_, divisor_});
    }
  }
  return {target_, divisor_};
}

void RateController::decrease(std::int64_t q, bool has_q, double loss, std::uint32_t receive_kbps, Instant now) {
  // Reports less than 500 ms after a cut are ignored here, so a single spell of congestion is not
  // punished once per report.
  if (last_decrease_ && now - *last_decrease_ < kDecreaseSpacing) return;
  last_decrease_ = now;
  restore_timer_.reset();
  encoder_limited_timer_.reset();

  if (probe_running(now)) {
    // Congestion while probing: the step back up did not hold.
    const Probe probe = *probe_;
    // A failed probe restores the earlier target and divisor in place of a normal cut, and doubles
    // the wait for that divisor: 1, 2, 4, then at most 8 s.
    probe_.reset();
    ++failed_frame_rate_probes_;
    ++frame_rate_reductions_;
    if (probe.target_before < target_) ++decreases_;
    target_ = probe.target_before;
    divisor_ = probe.divisor_before;
    auto& wait = backoff(probe.divisor_before);
    wait = std::min(wait * 2, kBackoffMax);
    return;
  }

  // The target may sink to a quarter of the minimum, rounded up: 500 for a minimum of 2000.
  const std::uint32_t floor = std::max<std::uint32_t>(ceil_div(limits_.min_kbps, 4), 1);
  if (target_ <= floor) return;

  ++decreases_;
  double factor = has_q && q >= kDeepDelayUs ? kDeepFactor : kFactor;
  // Loss deepens the cut only above 30%: 40% gives a factor of 0.8, and 100% gives the floor of
  // 0.5.
  if (loss > kDecreaseLoss) factor = std::min(factor, std::max(kLossFactorFloor, std::min(kFactor, 1.0 - loss / 2.0)));

  // Remembers the rate at which trouble began, so that increase can approach it slowly for the
  // next 10 s.
  decrease_rate_ = std::pair{std::min(receive_kbps, target_), now};

  // The cut starts from what really arrived, but from no less than half the target: a target of
  // 10000 with 3000 received is cut from 5000 to about 4250.
  const std::uint32_t base = std::min(target_, std::max(receive_kbps, target_ / 2));
  const std::uint32_t next = saturate_u32(static_cast<double>(base) * factor);
  target_ = next < floor ? floor : std::min(target_, next);

  // A minimum of 2000 and a target of 1500 need a divisor of 2. The divisor is only raised here;
  // lowering it is left to adjust_frame_rate.
  const std::uint32_t needed = std::min(ceil_div(limits_.min_kbps, std::max<std::uint32_t>(target_, 1)), MAX_DIVISOR);
  if (needed > divisor_) {
    divisor_ = needed;
    ++frame_rate_reductions_;
  }
}

void RateController::increase(std::uint32_t receive_kbps, Instant now) {
  if (last_decrease_ && now - *last_decrease_ < kIncreaseAfterDecrease) return;
  if (decrease_rate_ && now - decrease_rate_->second > kRecoveryWindow) decrease_rate_.reset();

  const double target = target_;
  // Below the minimum the fixed step shrinks in proportion and growth is held to 10%: with a
  // minimum of 500 and a target of 400, the step of 80 would give 480, but the cap gives about
  // 440.
  const double fraction = std::min(target / static_cast<double>(limits_.min_kbps), 1.0);
  double candidate = 0.0;
  if (decrease_rate_ && target >= kFactor * decrease_rate_->first &&
      target <= kBelowMinimumCap * decrease_rate_->first) {
    // Near the rate that last proved too much: creep.
    candidate = std::max(target + 50.0 * fraction, target * 1.03);
  } else {
    candidate = std::max(target + 100.0 * fraction, target * 1.08);
  }
  if (fraction < 1.0) candidate = std::min(candidate, target * kBelowMinimumCap);
  // The target may not run far ahead of what arrives, yet this cap never lowers it: 6000 received
  // allows 9000, so a target of 10000 just stays.
  candidate = std::min(candidate, std::max(target, static_cast<double>(receive_kbps) * kReceiveCap));

  const std::uint32_t result = saturate_u32(candidate);
  if (result >= target_) target_ = std::min(result, limits_.max_kbps);
}

void RateController::start_probe(std::uint32_t from_divisor, Instant now) {
  // Stores the state to fall back to, so the caller must not have raised the target yet and passes
  // the divisor from before the step.
  probe_ = Probe{now, target_, from_divisor};
  ++frame_rate_probes_;
}

void RateController::adjust_frame_rate(Case c, Wide send_kbps, Instant now) {
  // A probe that lasts its 2 s without being rolled back has succeeded, and the wait for its
  // divisor returns to 1 s.
  if (probe_ && now - probe_->started >= kProbeLength) {
    backoff(probe_->divisor_before) = kBackoffStart;
    probe_.reset();
  }
  // Returning at divisor 1 also keeps d - 1, a divisor further down, from being zero.
  if (c == Case::Decrease || divisor_ == 1) {
    restore_timer_.reset();
    encoder_limited_timer_.reset();
    return;
  }

  const std::uint32_t d = divisor_;
  const double margin = kRestoreMargin * limits_.min_kbps;
  // Going from d to d - 1 wants target * (d - 1) to reach 1.2 times the minimum: with a minimum of
  // 2000 and d = 3, a target of 1200 suffices. If the maximum is too low for that, reaching the
  // maximum is enough to start the timer.
  const double need = std::min(margin, static_cast<double>(limits_.max_kbps) * (d - 1));
  const double have = static_cast<double>(target_) * (d - 1);

  if (have >= need) {
    if (!restore_timer_) restore_timer_ = now;
  } else {
    restore_timer_.reset();
  }

  const bool probing = probe_running(now);
  // The encoder counts as limited when it sends at most three quarters of the target. The timer is
  // cleared during a probe, so this path cannot start a second one on top of it.
  if (c == Case::Increase && !probing && send_kbps * 4 <= Wide{target_} * 3) {
    if (!encoder_limited_timer_) encoder_limited_timer_ = now;
  } else {
    encoder_limited_timer_.reset();
  }

  // With the full margin a step back is safe; short of it (the maximum is too low) the step is
  // a probe, paced by the back-off of this divisor.
  const bool full_margin = margin <= have;
  if (full_margin || !probing) {
    const nanoseconds threshold = full_margin ? kBackoffStart : backoff(d);
    if (restore_timer_ && now - *restore_timer_ >= threshold) {
      ++frame_rate_restores_;
      // Restarting the timer makes the next step down wait its full time again.
      restore_timer_ = now;
      encoder_limited_timer_.reset();
      divisor_ = d - 1;
      if (!full_margin) start_probe(d, now);
      return;
    }
  }

  // The encoder does not use the rate it has: try the next frame rate with enough bits for it.
  if (encoder_limited_timer_ && now - *encoder_limited_timer_ >= backoff(d)) {
    restore_timer_.reset();
    encoder_limited_timer_.reset();
    start_probe(d, now);
    ++frame_rate_restores_;
    divisor_ = d - 1;
    // Lifts the target to what the faster frame rate needs: with a minimum of 2000 and d = 2, a
    // target of 1200 becomes 2000, within the maximum.
    target_ = std::min(std::max(ceil_div(limits_.min_kbps, d - 1), target_), limits_.max_kbps);
  }
}

RateSummary RateController::summary(Instant now) const {
  RateSummary s;
  s.start_kbps = limits_.start_kbps;
  s.final_kbps = target_;
  s.lowest_kbps = lowest_;
  s.highest_kbps = highest_;
  const std::uint64_t lifetime = micros_between(created_, now);
  if (lifetime == 0) {
    s.mean_kbps = target_;
  } else {
    // The mean is weighted by time: 3 s at 1000 and 1 s at 2000 give 1250. Nothing is stored, so
    // summary can be called repeatedly.
    const Wide sum = kbps_us_sum_ + Wide{target_} * micros_between(last_change_, now);
    const Wide mean = sum / lifetime;
    s.mean_kbps = mean > kU32Max ? kU32Max : static_cast<std::uint32_t>(mean);
  }
  s.decreases = decreases_;
  s.increases = increases_;
  s.frame_rate_reductions = frame_rate_reductions_;
  s.frame_rate_restores = frame_rate_restores_;
  s.frame_rate_probes = frame_rate_probes_;
  s.failed_frame_rate_probes = failed_frame_rate_probes_;
  s.highest_frame_rate_divisor = highest_divisor_;
  s.reports = reports_;
  return s;
}

}  // namespace lumaro::transport
