/*
 * Turns a device's running counts of delivered and dropped frames into a frame rate it can keep up
 * with. Each report is compared with the one before it, and the differences are summed over
 * windows of at least five seconds at one unchanged frame interval. The drop ratio of a closed
 * window goes to a step controller, whose current step is an index into a descending ladder of
 * rates. The caller reads the rate back through step_rate() and passes the interval in use to the
 * next evaluate(), so a change of rate also restarts the window.
 */
#include "lumaro/host_core/device_load.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace lumaro::host_core {

using namespace std::chrono_literals;

namespace {

StepSettings device_load_step_settings(std::size_t ladder_length) {
  // Steps are ladder indexes with 0 as the full rate, so a ladder with one rung leaves nowhere to
  // step to.
  const std::size_t top = ladder_length == 0 ? 0 : ladder_length - 1;
  return StepSettings{
      .backoff_initial = 30s,
      .backoff_max = 600s,
      .quiet_period = 10s,
      .improvement_factor = 0.75,
      .bad_windows_needed = 2,
      .good_windows_initial = 6,
      .good_windows_max = 120,
      .min_step = 0,
      .max_step = top > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(top),
      .start_step = 0,
  };
}

// Saturating u64 addition for the running totals.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

// Rates are in millihertz and descend. A rung is added when it lies more than 10% below the last
// one: 120000 gives {120000, 60000, 30000}, while 65000 gives {65000, 30000} because 58500 is not
// above 60000.
std::vector<std::uint32_t> build_rate_ladder(std::uint32_t rate_mhz) {
  std::vector<std::uint32_t> ladder{std::max<std::uint32_t>(rate_mhz, 1)};
  for (std::uint32_t rung : {60000u, 30000u}) {
    if (static_cast<double>(ladder.back()) * 0.9 > static_cast<double>(rung)) ladder.push_back(rung);
  }
  return ladder;
}

bool sequence_is_newer(std::uint32_t next, std::uint32_t previous) {
  // Unsigned subtraction survives the wrap of the counter: 2 after 0xFFFFFFFF gives 3, which is
  // newer, while an older number gives a huge difference.
  const std::uint32_t d = next - previous;
  return d != 0 && d < 0x7FFFFFFFu;
}

DeviceLoad::DeviceLoad(std::uint32_t frame_rate_mhz, Instant now)
    : controller_(device_load_step_settings(build_rate_ladder(frame_rate_mhz).size())),
      ladder_(build_rate_ladder(frame_rate_mhz)),
      ignore_until_(saturating_add(now, 5s)) {}

std::uint32_t DeviceLoad::rung(std::uint32_t index) const {
  if (ladder_.empty()) return 1;
  return index < ladder_.size() ? ladder_[index] : ladder_.back();
}

std::uint32_t DeviceLoad::step_rate() const { return rung(controller_.current()); }

void DeviceLoad::evaluate(const DisplayReport& report, Duration interval, Instant now) {
  // The counts are cumulative, so the first report serves just as the baseline.
  if (!previous_report_) {
    previous_report_ = report;
    return;
  }
  if (!sequence_is_newer(report.sequence, previous_report_->sequence)) return;

  const std::uint32_t delivered = report.delivered - previous_report_->delivered;
  const std::uint32_t dropped_now = report.dropped - previous_report_->dropped;
  // The baseline moves before the gap check, so a counter that jumps or falls back (its difference
  // wraps to a huge value) costs one report and not all later ones.
  previous_report_ = report;
  if (delivered > MAX_REPORT_GAP || dropped_now > MAX_REPORT_GAP) return;

  ++reports_;
  frames_delivered_ = add_saturating(frames_delivered_, delivered);
  frames_dropped_ = add_saturating(frames_dropped_, dropped_now);
  // Reports in the settling time still count in the totals above, but not in a window.
  if (now < ignore_until_) return;

  if (!window_interval_) {
    // The report that opens a window gives it a start time but no frames, since its frames came
    // before that start.
    window_delivered_ = 0;
    window_dropped_ = 0;
    window_start_ = now;
    window_interval_ = interval;
    return;
  }
  if (interval != *window_interval_) {
    // A window must not mix two frame rates, so it is thrown away, and a new one can open after
    // one second.
    window_interval_.reset();
    ignore_until_ = saturating_add(now, 1s);
    return;
  }

  const std::uint64_t dropped = window_dropped_ + dropped_now;
  if (elapsed_between(window_start_, now) < 5s) {
    window_delivered_ += delivered;
    window_dropped_ = dropped;
    return;
  }

  const std::uint64_t total = window_delivered_ + delivered + dropped;
  window_delivered_ = 0;
  window_dropped_ = 0;
  window_start_ = now;
  window_interval_ = interval;
  // Too few frames give no verdict; the window has already restarted, so they are not carried
  // over.
  if (total < MIN_WINDOW_FRAMES) return;

  const double ratio = static_cast<double>(dropped) / static_cast<double>(total);
  const auto interval_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 1));
  const double rate = static_cast<double>(1'000'000'000'000ULL / interval_ns);
  std::uint32_t wanted = 0;
  // Searches from the slowest rung for one that still covers the current rate, with 1% tolerance.
  // An interval of 16666666 ns gives 60000, so on {120000, 60000, 30000} the rung 30000 fails
  // against 59400 and step 1 is wanted. Without a match, step 0 stays.
  for (std::size_t i = ladder_.size(); i-- > 0;) {
    if (static_cast<double>(ladder_[i]) >= 0.99 * rate) {
      wanted = static_cast<std::uint32_t>(i);
      break;
    }
  }
  LoadVerdict verdict;
  verdict.load = ratio;
  verdict.wanted_step = wanted;
  // 20 dropped of 200 is 0.1 and overloaded; a ratio from 0.01 to 0.06 sets neither flag.
  verdict.overloaded = ratio > 0.06;
  verdict.underloaded = ratio < 0.01;
  controller_.step(verdict, now);
}

DeviceLoadSummary DeviceLoad::summary() const {
  const StepCounters& c = controller_.counters();
  return DeviceLoadSummary{
      .reports = reports_,
      .frames_delivered = frames_delivered_,
      .frames_dropped = frames_dropped_,
      .windows = c.windows,
      .frame_rate_reductions = c.reductions,
      .reductions_undone = c.reductions_undone,
      .frame_rate_restores = c.restores,
      .failed_restores = c.failed_restores,
      .lowest_frame_rate_millihertz = rung(controller_.highest_step()),
  };
}

// Gives no text without a summary or when the rate was never reduced, even if some frames were
// dropped.
std::optional<std::string> describe_display_reports(const std::optional<DeviceLoadSummary>& summary) {
  if (!summary) return std::nullopt;
  if (summary->reports == 0) {
    return std::string(
        "the device sent no display reports (an app from before them): its frame rate was not followed");
  }
  if (summary->frame_rate_reductions == 0) return std::nullopt;
  return fmt::format(
      "the device dropped frames: {} frame-rate reductions ({} undone), {} restores ({} failed), down to "
      "{:.0f} fps; {} of {} frames dropped",
      summary->frame_rate_reductions, summary->reductions_undone, summary->frame_rate_restores,
      summary->failed_restores, static_cast<double>(summary->lowest_frame_rate_millihertz) / 1000.0,
      summary->frames_dropped, add_saturating(summary->frames_delivered, summary->frames_dropped));
}

}  // namespace lumaro::host_core
