// EncodedTimeline: what a session's video did, second by second: frames, keyframes and bytes
// encoded, and the target bit rate in force (its time-weighted mean and its lowest value).
//
// Times are durations since the frame loop began; a negative time is read as 0. Only the first
// 8 hours are recorded (at most 28800 buckets); later data is dropped. One owner, no lock.
// finish() consumes the timeline and gives one record per second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumaro::telemetry {

struct TimelineBucket {
  bool has_target = false;
  std::uint32_t lowest_target_kbps = 0;
  std::uint64_t bytes = 0;
  std::uint64_t target_kbps_us = 0;  // target x microseconds in force, saturating
  std::uint64_t covered_us = 0;      // microseconds with a target in force
  std::uint32_t frames = 0;
  std::uint32_t keyframes = 0;
  bool operator==(const TimelineBucket&) const = default;
};

// One second of the session report's "encoded_timeline", in its key order.
struct TimelineRecord {
  std::uint32_t second = 0;
  std::uint32_t duration_ms = 0;
  std::uint32_t frames = 0;
  std::uint32_t keyframes = 0;
  std::uint64_t bytes = 0;
  std::uint32_t encoded_kbps = 0;
  std::uint32_t target_kbps = 0;
  std::uint32_t lowest_target_kbps = 0;
  bool operator==(const TimelineRecord&) const = default;
};

class EncodedTimeline {
 public:
  static constexpr std::size_t MAX_BUCKETS = 28800;
  static constexpr std::uint64_t END_US = 28800ULL * 1000000ULL;

  // The target in force from `at` on (the first call starts it; later calls end the previous).
  void record_target(std::chrono::nanoseconds at, std::uint32_t kbps);

  // One encoded frame.
  void add_frame(std::chrono::nanoseconds at, std::uint64_t bytes, bool keyframe);

  // The records up to `at`, one per bucket; the last (partial) second always has one.
  std::vector<TimelineRecord> finish(std::chrono::nanoseconds at) &&;

  const std::vector<TimelineBucket>& buckets() const { return buckets_; }

 private:
  struct Target {
    std::uint32_t kbps;
    std::uint64_t since_us;
  };

  TimelineBucket& bucket(std::uint64_t index);
  void spread_to(std::uint64_t end_us);

  std::optional<Target> target_;
  std::vector<TimelineBucket> buckets_;
};

}  // namespace lumaro::telemetry
