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

PipelineReport run_pipeline(const PipelineSettings& settings, FrameSource& source, FrameEncoder& encoder,
                            transport::FrameSender& sender, Instant start, const std::function<bool()>& should_stop,
                            MonotonicClock& clock, const base::Logger& log) {
  const std::uint64_t rate = std::max<std::uint32_t>(settings.frame_rate_mhz, 1);
  const Duration base_period(static_cast<std::int64_t>(TERA / rate));
  PipelineStats stats(clock, clock.now());
  if (settings.encoder_governor) stats.steps.emplace(base_period);
  if (settings.device_governor) stats.device_load.emplace(settings.frame_rate_mhz, clock.now());
  // Guards `stats` against the drain thread; uncontended without one.
  std::mutex stats_mutex;
  std::optional<DrainThread> drain;
  auto finish = [&](std::optional<PipelineError> error) {
    if (drain) drain->stop();
    return make_pipeline_report(stats, clock.now(), std::move(error));
  };
  if (should_stop()) return finish(std::nullopt);
  if (encoder.drains_concurrently()) drain.emplace(encoder, sender, stats, stats_mutex);

  PresentDeadline deadline(stats.session_start);
  std::optional<std::uint32_t> last_rate;
  std::optional<std::uint32_t> last_target;
  std::optional<std::uint32_t> last_report;
  std::uint32_t losses = 0;
  bool first_round = true;
  auto with_stats = [&](auto&& touch) {
    std::lock_guard lock(stats_mutex);
    return touch();
  };

  auto send = [&](transport::EncodedFrame frame) -> std::optional<PipelineError> {
    std::lock_guard lock(stats_mutex);
    auto sent = sender.send_frame(std::move(frame), stats.session_start, stats);
    if (!sent) return PipelineError::send(sent.error());
    return std::nullopt;
  };
  // One wait for output: an encoded frame goes to the sender. With a drain thread the wait only
  // paces, and the drain's failure ends the loop.
  auto wait_for_output = [&](Duration wait) -> std::optional<PipelineError> {
    if (drain) {
      clock.sleep_until(saturating_add(clock.now(), wait));
      return drain->failure();
    }
    auto out = encoder.pump(wait);
    if (!out) return out.error();
    if (*out) return send(std::move(**out));
    return std::nullopt;
  };

  for (;;) {
    // 1. Drain (done by the drain thread when there is one).
    if (drain) {
      if (auto failed = drain->failure()) return finish(std::move(failed));
    }
    while (!drain) {
      auto out = encoder.pump(Duration::zero());
      if (!out) return finish(out.error());
      if (!*out) break;
      if (auto failed = send(std::move(**out))) return finish(std::move(failed));
    }
    // 2. Keyframe request.
    if (sender.keyframe_requested() && sender.take_keyframe_request(clock.now())) {
      std::lock_guard lock(stats_mutex);
      stats.keyframe_pending = true;
    }
    // 3. Interval.
    const std::uint64_t sender_divisor = sender.frame_rate_divisor();
    std::unique_lock lock(stats_mutex);
    const std::uint64_t divisor = std::max<std::uint64_t>({sender_divisor, stats.steps ? stats.steps->divisor() : 1u, 1u});
    Duration interval = checked_mul(base_period, divisor);
    if (stats.device_load) {
      const std::uint64_t step_rate = std::max<std::uint32_t>(stats.device_load->step_rate(), 1);
      interval = std::max(interval, Duration(static_cast<std::int64_t>(TERA / step_rate)));
    }
    lock.unlock();
    // 4. Display report.
    const transport::DisplayReportState report = sender.latest_display_report();
    lock.lock();
    if (stats.device_load && report.seen && (!last_report || *last_report != report.sequence)) {
      stats.device_load->evaluate({report.sequence, report.frames_delivered, report.frames_dropped}, interval,
                                  clock.now());
      last_report = report.sequence;
    }
    lock.unlock();
    // 5. Bit rate.
    const std::uint32_t target = sender.target_kbps();
    const std::uint32_t rate_kbps = encoder_kbps(target, interval, base_period);
    if (first_round || !last_rate || *last_rate != rate_kbps) {
      const std::uint64_t bps = std::uint64_t{rate_kbps} * 1000;
      auto set = encoder.set_mean_bitrate(bps > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(bps));
      if (set) {
        ++stats.bitrate_changes;
      } else {
        ++stats.bitrate_change_failures;
        if (!encoder.warned_bitrate()) {
          encoder.set_warned_bitrate();
          log.log("encoder {}: cannot change the bitrate while encoding ({}); it stays at the last accepted value",
                  encoder.encoder_name(), set.error().text());
        }
      }
      last_rate = rate_kbps;
    }
    // 6. Timeline.
    if (first_round || !last_target || *last_target != target) {
      lock.lock();
      stats.timeline.record_target(elapsed_between(stats.session_start, clock.now()), target);
      lock.unlock();
      last_target = target;
    }
    // 7. Deadline.
    const Instant capture_at = deadline.capture_deadline(interval);
    Instant now = clock.now();
    bool wait = now < capture_at || encoder.has_failed();
    if (!wait) {
      const std::uint32_t requests = encoder.open_input_requests();
      auto free = encoder.free_input_surfaces();
      wait = !free || requests == 0 || *free == 0;
    }
    if (wait) {
      // 8. Wait for the deadline while collecting output.
      now = clock.now();
      const Duration left = capture_at > now ? capture_at - now : Duration::zero();
      if (auto failed = wait_for_output(loop_wait(left, settings.max_wait))) return finish(std::move(failed));
    } else {
      // 9. Capture and submit.
      const Instant t0 = clock.now();
      const std::uint64_t t_us = whole_micros(elapsed_between(start, t0));
      auto acquired = source.acquire_frame(settings.max_wait);
      bool round_over = false;
      std::optional<SourceFrame> frame;
      if (!acquired) {
        if (acquired.error().kind != PipelineError::Kind::CaptureLost) return finish(acquired.error());
        if (++losses > settings.max_reopens) return finish(PipelineError::capture_lost());
        with_stats([&] { ++stats.capture_recoveries; });
        if (!source.is_test_pattern()) {
          if (auto reopened = source.reopen(); !reopened) return finish(reopened.error());
        }
        with_stats([&] {
          stats.keyframe_pending = true;
          if (stats.steps) stats.steps->reset_window();
        });
        round_over = true;
      } else if (!*acquired) {
        if (!with_stats([&] { return stats.keyframe_pending; })) {
          round_over = true;
        } else {
          auto current = source.current_frame();
          if (!current) return finish(current.error());
          frame = std::move(*current);
        }
      } else {
        frame = std::move(**acquired);
      }
      if (!round_over) {
        const bool has_present = frame->has_present_time;
        Instant present = t0;
        if (has_present && frame->present_us >= t_us) {
          present = saturating_add(t0, std::chrono::microseconds(frame->present_us - t_us));
        }
        deadline.record_present(present, interval, has_present);
        std::uint64_t pts = frame->captured_us;
        const bool early = has_present && frame->present_us <= frame->captured_us;
        if (early) pts = frame->present_us;
        // The frame is in flight before it goes in, so that a drain thread finds it when it comes
        // out; its submission instant is set once submit returns. The pending keyframe is taken
        // here: one that the drain sets during the submit belongs to the next frame.
        const bool keyframe = with_stats([&] {
          ++stats.frames_captured;
          if (early) stats.present_to_capture.push(frame->captured_us - frame->present_us);
          if (stats.in_flight.size() > PipelineStats::MAX_IN_FLIGHT - 1) stats.in_flight.pop_front();
          stats.in_flight.push_back({clock.now(), pts, interval});
          return std::exchange(stats.keyframe_pending, false);
        });
        if (auto submitted = encoder.submit(*frame, pts, keyframe); !submitted) {
          return finish(submitted.error());
        }
        with_stats([&] {
          if (!stats.in_flight.empty() && stats.in_flight.back().pts == pts) stats.in_flight.back().submitted_at = clock.now();
        });
        if (keyframe) sender.keyframe_submitted(pts);
        losses = 0;
      }
    }
    // 10. Stop test.
    first_round = false;
    if (should_stop()) return finish(std::nullopt);
  }
}

}  // namespace lumaro::host_core
