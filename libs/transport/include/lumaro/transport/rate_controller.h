// BitrateLimits: the minimum, maximum and start bit rate of a stream (kbit/s).
// RateController: turns the device's receiver reports into the encoder's target bit rate and a
// frame-rate divisor (1 to 4), lowering on queueing delay or loss, raising carefully otherwise,
// and dividing the frame rate when the rate would fall below the minimum (then probing back).
//
// A plain value with no clock of its own: every operation takes the current instant, so the
// caller decides what time it is. Not thread-safe; the video sender keeps it under its state
// lock. Nothing fails: the target stays between a quarter of the minimum (rounded up) and the
// maximum, and every conversion from a double saturates at 0 and 4294967295.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "lumaro/protocol/media_datagram.h"

namespace lumaro::transport {

using Instant = std::chrono::steady_clock::time_point;

struct BitrateLimits {
  std::uint32_t min_kbps = 1000;
  std::uint32_t max_kbps = 20000;
  std::uint32_t start_kbps = 8000;

  // Limits for a stream of width x height: the start rate scales with the pixel count (8000
  // kbit/s at 1280 x 720), everything normalised as by normalized().
  static BitrateLimits for_stream(std::uint32_t min_kbps, std::uint32_t max_kbps, std::uint16_t width,
                                  std::uint16_t height);

  // Maximum at least 1, minimum from 1 up to the maximum, start clamped to minimum..maximum.
  BitrateLimits normalized() const;

  bool operator==(const BitrateLimits&) const = default;
};

// The fields of a receiver report that the controller reads.
struct RateReport {
  std::uint32_t interval_us = 0;         // time the report covers (0 is read as 1)
  std::uint32_t bytes_received = 0;      // bytes the device received in the interval
  std::uint32_t fragments_expected = 0;
  std::uint32_t fragments_lost = 0;
  std::uint16_t delay_samples = 0;       // fewer than 3 gives no queueing-delay figure
  std::int32_t lowest_delay_us = 0;      // the report's first (lowest) one-way delay figure

  static RateReport from(const protocol::ReceiverReport& r) {
    return {r.interval_us, r.bytes_received, r.fragments_expected, r.fragments_lost, r.delay_samples,
            r.lowest_delay_us};
  }
};

struct RateDecision {
  std::uint32_t target_kbps = 0;
  std::uint32_t frame_rate_divisor = 1;
  bool operator==(const RateDecision&) const = default;
};

struct BitrateTimelineEntry {
  std::uint64_t at_ms = 0;  // since the controller was created
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t frame_rate_divisor = 1;
  bool operator==(const BitrateTimelineEntry&) const = default;
};

// The session report's `rate` record, in its key order.
struct RateSummary {
  std::uint32_t start_kbps = 0;
  std::uint32_t final_kbps = 0;
  std::uint32_t lowest_kbps = 0;
  std::uint32_t highest_kbps = 0;
  std::uint32_t mean_kbps = 0;
  std::uint64_t decreases = 0;
  std::uint64_t increases = 0;
  std::uint64_t frame_rate_reductions = 0;
  std::uint64_t frame_rate_restores = 0;
  std::uint64_t frame_rate_probes = 0;
  std::uint64_t failed_frame_rate_probes = 0;
  std::uint32_t highest_frame_rate_divisor = 1;
  std::uint64_t reports = 0;
  bool operator==(const RateSummary&) const = default;
};

class RateController {
 public:
  static constexpr std::size_t TIMELINE_CAPACITY = 1024;
  static constexpr std::uint32_t MAX_DIVISOR = 4;

  RateController(BitrateLimits limits, Instant now);

  // Counts bytes the sender put on the wire; the next report turns them into a send rate.
  void add_sent_bytes(std::uint64_t bytes);

  // Handles one accepted receiver report and gives the target and divisor after it.
  RateDecision on_report(const RateReport& report, Instant now);

  RateSummary summary(Instant now) const;

  std::uint32_t target_kbps() const { return target_; }
  std::uint32_t frame_rate_divisor() const { return divisor_; }
  const BitrateLimits& limits() const { return limits_; }
  // The queueing delay of the last report that carried delay samples, if any did.
  std::optional<std::int64_t> last_queueing_delay_us() const { return previous_q_; }
  // One entry per change of target or divisor, the first being (0, start, 1); at most 1024.
  const std::vector<BitrateTimelineEntry>& timeline() const { return timeline_; }
  // How long a restore from `divisor` (2 to 4) must wait before it may be tried as a probe.
  std::chrono::nanoseconds probe_backoff(std::uint32_t divisor) const;
  bool probe_running(Instant now) const;

 private:
  __extension__ typedef unsigned __int128 Wide;

  enum class Case : std::uint8_t { Decrease, Hold, Increase };

  void decrease(std::int64_t q, bool has_q, double loss, std::uint32_t receive_kbps, Instant now);
  void increase(std::uint32_t receive_kbps, Instant now);
  void adjust_frame_rate(Case c, Wide send_kbps, Instant now);
  void start_probe(std::uint32_t from_divisor, Instant now);
  std::chrono::nanoseconds& backoff(std::uint32_t divisor);

  struct Probe {
    Instant started;
    std::uint32_t target_before = 0;
    std::uint32_t divisor_before = 1;
  };

  Instant created_;
  BitrateLimits limits_;
  std::uint32_t target_ = 0;
  std::uint32_t divisor_ = 1;

  Instant previous_report_;
  std::uint64_t sent_bytes_ = 0;

  std::deque<std::pair<Instant, std::int64_t>> delay_window_;
  std::optional<std::int64_t> previous_q_;

  std::optional<Instant> last_decrease_;
  std::optional<std::pair<std::uint32_t, Instant>> decrease_rate_;  // rate at the last decrease
  std::optional<Instant> restore_timer_;
  std::optional<Instant> encoder_limited_timer_;
  std::optional<Probe> probe_;
  std::array<std::chrono::nanoseconds, 5> backoff_{};  // per divisor 1..5

  std::uint32_t lowest_ = 0;
  std::uint32_t highest_ = 0;
  std::uint32_t highest_divisor_ = 1;
  Wide kbps_us_sum_ = 0;
  Instant last_change_;
  std::uint64_t decreases_ = 0;
  std::uint64_t increases_ = 0;
  std::uint64_t frame_rate_reductions_ = 0;
  std::uint64_t frame_rate_restores_ = 0;
  std::uint64_t frame_rate_probes_ = 0;
  std::uint64_t failed_frame_rate_probes_ = 0;
  std::uint64_t reports_ = 0;

  std::vector<BitrateTimelineEntry> timeline_;
};

}  // namespace lumaro::transport
