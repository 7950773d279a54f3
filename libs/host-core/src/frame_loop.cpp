#include "lumaro/host_core/frame_loop.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "lumaro/base/thread.h"
#include "lumaro/host_core/present_clock.h"

namespace lumaro::host_core {

namespace {

constexpr std::uint64_t TERA = 1'000'000'000'000ULL;

__extension__ typedef unsigned __int128 u128;

std::uint32_t saturate_u32(u128 v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

Duration checked_mul(Duration d, std::uint64_t factor) {
  std::int64_t product = 0;
  if (factor > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_mul_overflow(d.count(), static_cast<std::int64_t>(factor), &product)) {
    throw std::overflow_error("overflow when multiplying duration by scalar");
  }
  return Duration(product);
}

// Longest single pump of the drain thread, so that a stop is seen within it.
constexpr Duration DRAIN_WAIT = std::chrono::milliseconds(1);

// The encoder's output on a thread of its own: pumps the encoder and hands every frame to the
// sender under the stats mutex, until stopped or until a pump or send fails; the first failure
// is kept for the session thread. An exception ends the thread the same way and is rethrown on
// the session thread, as if it had come from the session thread's own calls.
class DrainThread {
 public:
  DrainThread(FrameEncoder& encoder, transport::FrameSender& sender, PipelineStats& stats, std::mutex& stats_mutex)
      : encoder_(encoder), sender_(sender), stats_(stats), stats_mutex_(stats_mutex) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~DrainThread() { stop(); }
  DrainThread(const DrainThread&) = delete;
  DrainThread& operator=(const DrainThread&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  // The failure that ended the drain, once there is one; rethrows the exception that ended it.
  std::optional<PipelineError> failure() {
    if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(failure_mutex_);
    if (fault_) std::rethrow_exception(fault_);
    return failure_;
  }

 private:
  void run(const std::stop_token& stop) {
    base::set_current_thread_name("frame-drain");
    try {
      drain(stop);
    } catch (...) {
      std::lock_guard lock(failure_mutex_);
      fault_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
  }
  void drain(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      auto out = encoder_.pump(DRAIN_WAIT);
      if (!out) return fail(out.error());
      if (!*out) continue;
      std::lock_guard lock(stats_mutex_);
      auto sent = sender_.send_frame(std::move(**out), stats_.session_start, stats_);
      if (!sent) return fail(PipelineError::send(sent.error()));
    }
  }
  void fail(PipelineError error) {
    std::lock_guard lock(failure_mutex_);
    failure_ = std::move(error);
    failed_.store(true, std::memory_order_release);
  }

  FrameEncoder& encoder_;
  transport::FrameSender& sender_;
  PipelineStats& stats_;
  std::mutex& stats_mutex_;
  std::mutex failure_mutex_;
  std::optional<PipelineError> failure_;
  std::exception_ptr fault_;
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

}  // namespace

std::uint32_t encoder_kbps(std::uint32_t target_kbps, Duration interval, Duration base_period) {
  const auto i = static_cast<u128>(std::max<std::int64_t>(interval.count(), 0));
  const auto b = static_cast<u128>(std::max<std::int64_t>(base_period.count(), 1));
  const u128 scaled = (static_cast<u128>(target_kbps) * i + b / 2) / b;
  return saturate_u32(std::max<u128>(target_kbps, scaled));
}

Duration loop_wait(Duration left, Duration max_wait) {
  if (left <= std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
  return std::min(left, max_wait);
}

namespace {

// One run of the loop: its collaborators, the loop-local state, and one method per step of a
// round. A step that ends the loop gives the error to end it with (none: go on).
class FrameLoop {
 public:
  FrameLoop(const PipelineSettings& settings, FrameSource& source, FrameEncoder& encoder,
            transport::FrameSender& sender, Instant start, MonotonicClock& clock, const base::Logger& log)
      : settings_(settings),
        source_(source),
        encoder_(encoder),
        sender_(sender),
        start_(start),
        clock_(clock),
        log_(log),
        base_period_(static_cast<std::int64_t>(TERA / std::max<std::uint32_t>(settings.frame_rate_mhz, 1))),
        stats_(clock, clock.now()),
        deadline_(stats_.session_start) {
    if (settings.encoder_governor) stats_.steps.emplace(base_period_);
    if (settings.device_governor) stats_.device_load.emplace(settings.frame_rate_mhz, clock.now());
  }

  PipelineReport run(const std::function<bool()>& should_stop) {
    if (should_stop()) return finish(std::nullopt);
    if (encoder_.drains_concurrently()) drain_.emplace(encoder_, sender_, stats_, stats_mutex_);
    for (;;) {
      if (auto failed = drain_output()) return finish(std::move(failed));
      take_keyframe_request();
      const Duration interval = frame_interval();
      evaluate_display_report(interval);
      const std::uint32_t target = sender_.target_kbps();
      retune_bitrate(target, interval);
      record_target(target);
      if (auto failed = wait_or_capture(interval)) return finish(std::move(failed));
      first_round_ = false;
      if (should_stop()) return finish(std::nullopt);
    }
  }

 private:
  template <class F>
  auto with_stats(F&& touch) {
    std::lock_guard lock(stats_mutex_);
    return touch();
  }

  PipelineReport finish(std::optional<PipelineError> error) {
    if (drain_) drain_->stop();
    return make_pipeline_report(stats_, clock_.now(), std::move(error));
  }

  std::optional<PipelineError> send(transport::EncodedFrame frame) {
    std::lock_guard lock(stats_mutex_);
    auto sent = sender_.send_frame(std::move(frame), stats_.session_start, stats_);
    if (!sent) return PipelineError::send(sent.error());
    return std::nullopt;
  }

  // 1. Drain: every frame the encoder has ready goes to the sender (done by the drain thread when
  // there is one, whose failure then ends the loop).
  std::optional<PipelineError> drain_output() {
    if (drain_) return drain_->failure();
    for (;;) {
      auto out = encoder_.pump(Duration::zero());
      if (!out) return out.error();
      if (!*out) return std::nullopt;
      if (auto failed = send(std::move(**out))) return failed;
    }
  }

  // 2. Keyframe request.
  void take_keyframe_request() {
    if (sender_.keyframe_requested() && sender_.take_keyframe_request(clock_.now())) {
      with_stats([&] { stats_.keyframe_pending = true; });
    }
  }

  // 3. Interval: the base period times the largest divisor, no shorter than the device
  // governor's step.
  Duration frame_interval() {
    const std::uint64_t sender_divisor = sender_.frame_rate_divisor();
    return with_stats([&] {
      const std::uint64_t divisor =
          std::max<std::uint64_t>({sender_divisor, stats_.steps ? stats_.steps->divisor() : 1u, 1u});
      Duration interval = checked_mul(base_period_, divisor);
      if (stats_.device_load) {
        const std::uint64_t step_rate = std::max<std::uint32_t>(stats_.device_load->step_rate(), 1);
        interval = std::max(interval, Duration(static_cast<std::int64_t>(TERA / step_rate)));
      }
      return interval;
    });
  }

  // 4. Display report: each new one goes to the device governor.
  void evaluate_display_report(Duration interval) {
    const transport::DisplayReportState report = sender_.latest_display_report();
    with_stats([&] {
      if (stats_.device_load && report.seen && (!last_report_ || *last_report_ != report.sequence)) {
        stats_.device_load->evaluate({report.sequence, report.frames_delivered, report.frames_dropped}, interval,
                                     clock_.now());
        last_report_ = report.sequence;
      }
    });
  }

  // 5. Bit rate: given to the encoder in the first round and whenever it changes; a refusal is
  // counted and warned about once per encoder.
  void retune_bitrate(std::uint32_t target, Duration interval) {
    const std::uint32_t rate_kbps = encoder_kbps(target, interval, base_period_);
    if (!first_round_ && last_rate_ && *last_rate_ == rate_kbps) return;
    const std::uint64_t bps = std::uint64_t{rate_kbps} * 1000;
    auto set = encoder_.set_mean_bitrate(bps > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(bps));
    if (set) {
      ++stats_.bitrate_changes;
    } else {
      ++stats_.bitrate_change_failures;
      if (!encoder_.warned_bitrate()) {
        encoder_.set_warned_bitrate();
        log_.log("encoder {}: cannot change the bitrate while encoding ({}); it stays at the last accepted value",
                 encoder_.encoder_name(), set.error().text());
      }
    }
    last_rate_ = rate_kbps;
  }

  // 6. Timeline: the target, in the first round and whenever it changes.
  void record_target(std::uint32_t target) {
    if (!first_round_ && last_target_ && *last_target_ == target) return;
    with_stats([&] { stats_.timeline.record_target(elapsed_between(stats_.session_start, clock_.now()), target); });
    last_target_ = target;
  }

  // 7. Deadline; then 8 (wait for it while collecting output) or 9 (capture and submit).
  std::optional<PipelineError> wait_or_capture(Duration interval) {
    const Instant capture_at = deadline_.capture_deadline(interval);
    bool wait = clock_.now() < capture_at || encoder_.has_failed();
    if (!wait) {
      const std::uint32_t requests = encoder_.open_input_requests();
      auto free = encoder_.free_input_surfaces();
      wait = !free || requests == 0 || *free == 0;
    }
    if (!wait) return capture_and_submit(interval);
    const Instant now = clock_.now();
    const Duration left = capture_at > now ? capture_at - now : Duration::zero();
    return wait_for_output(loop_wait(left, settings_.max_wait));
  }

  // One wait for output: an encoded frame goes to the sender. With a drain thread the wait only
  // paces, and the drain's failure ends the loop.
  std::optional<PipelineError> wait_for_output(Duration wait) {
    if (drain_) {
      clock_.sleep_until(saturating_add(clock_.now(), wait));
      return drain_->failure();
    }
    auto out = encoder_.pump(wait);
    if (!out) return out.error();
    if (*out) return send(std::move(**out));
    return std::nullopt;
  }

  // 9. Capture one image (the current one when nothing new came and a keyframe is pending) and
  // submit it.
  std::optional<PipelineError> capture_and_submit(Duration interval) {
    const Instant t0 = clock_.now();
    const std::uint64_t t_us = whole_micros(elapsed_between(start_, t0));
    auto acquired = source_.acquire_frame(settings_.max_wait);
    if (!acquired) return recover_capture(acquired.error());
    std::optional<SourceFrame> frame;
    if (*acquired) {
      frame = std::move(**acquired);
    } else {
      if (!with_stats([&] { return stats_.keyframe_pending; })) return std::nullopt;
      auto current = source_.current_frame();
      if (!current) return current.error();
      frame = std::move(*current);
    }
    return submit(*frame, t0, t_us, interval);
  }

  // A lost capture is reopened (up to `max_reopens` times in a row) and asks for a keyframe; any
  // other capture failure ends the loop.
  std::optional<PipelineError> recover_capture(const PipelineError& error) {
    if (error.kind != PipelineError::Kind::CaptureLost) return error;
    if (++losses_ > settings_.max_reopens) return PipelineError::capture_lost();
    with_stats([&] { ++stats_.capture_recoveries; });
    if (!source_.is_test_pattern()) {
      if (auto reopened = source_.reopen(); !reopened) return reopened.error();
    }
    with_stats([&] {
      stats_.keyframe_pending = true;
      if (stats_.steps) stats_.steps->reset_window();
    });
    return std::nullopt;
  }

  std::optional<PipelineError> submit(const SourceFrame& frame, Instant t0, std::uint64_t t_us, Duration interval) {
    const bool has_present = frame.has_present_time;
    Instant present = t0;
    if (has_present && frame.present_us >= t_us) {
      present = saturating_add(t0, std::chrono::microseconds(frame.present_us - t_us));
    }
    deadline_.record_present(present, interval, has_present);
    std::uint64_t pts = frame.captured_us;
    const bool early = has_present && frame.present_us <= frame.captured_us;
    if (early) pts = frame.present_us;
    // The frame is in flight before it goes in, so that a drain thread finds it when it comes
    // out; its submission instant is set once submit returns. The pending keyframe is taken
    // here: one that the drain sets during the submit belongs to the next frame.
    const bool keyframe = with_stats([&] {
      ++stats_.frames_captured;
      if (early) stats_.present_to_capture.push(frame.captured_us - frame.present_us);
      if (stats_.in_flight.size() > PipelineStats::MAX_IN_FLIGHT - 1) stats_.in_flight.pop_front();
      stats_.in_flight.push_back({clock_.now(), pts, interval});
      return std::exchange(stats_.keyframe_pending, false);
    });
    if (auto submitted = encoder_.submit(frame, pts, keyframe); !submitted) return submitted.error();
    with_stats([&] {
      if (!stats_.in_flight.empty() && stats_.in_flight.back().pts == pts) {
        stats_.in_flight.back().submitted_at = clock_.now();
      }
    });
    if (keyframe) sender_.keyframe_submitted(pts);
    losses_ = 0;
    return std::nullopt;
  }

  const PipelineSettings& settings_;
  FrameSource& source_;
  FrameEncoder& encoder_;
  transport::FrameSender& sender_;
  const Instant start_;
  MonotonicClock& clock_;
  const base::Logger& log_;
  const Duration base_period_;

  PipelineStats stats_;
  // Guards `stats_` against the drain thread; uncontended without one.
  std::mutex stats_mutex_;
  std::optional<DrainThread> drain_;  // after what it uses, so that it is joined before they go

  PresentDeadline deadline_;
  std::optional<std::uint32_t> last_rate_;
  std::optional<std::uint32_t> last_target_;
  std::optional<std::uint32_t> last_report_;
  std::uint32_t losses_ = 0;
  bool first_round_ = true;
};

}  // namespace

PipelineReport run_pipeline(const PipelineSettings& settings, FrameSource& source, FrameEncoder& encoder,
                            transport::FrameSender& sender, Instant start, const std::function<bool()>& should_stop,
                            MonotonicClock& clock, const base::Logger& log) {
  return FrameLoop(settings, source, encoder, sender, start, clock, log).run(should_stop);
}

}  // namespace lumaro::host_core
