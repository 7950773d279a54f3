/*
 * Sorts frames and target rates into one bucket per second, then turns the buckets into records. A
 * target is booked only when it ends: record_target and finish call spread_to, which shares the
 * elapsed time among the seconds it crossed. Sums saturate instead of wrapping.
 */
#include "lumaro/telemetry/session_timeline.h"

#include <algorithm>
#include <limits>

namespace lumaro::telemetry {

namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kSecondUs = 1000000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t to_us(std::chrono::nanoseconds t) {
  if (t.count() <= 0) return 0;
  return static_cast<std::uint64_t>(t.count()) / 1000;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

std::uint32_t to_u32_sat(Wide v) { return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v); }

}  // namespace

// Seconds skipped on the way become empty buckets. Growing may move the vector, so a reference
// lasts only until the next call. Callers keep the index below MAX_BUCKETS.
TimelineBucket& EncodedTimeline::bucket(std::uint64_t index) {
  if (buckets_.size() <= index) buckets_.resize(index + 1);
  return buckets_[index];
}

// Leaves since_us as it is, so the caller must then replace or drop the target, or the same time
// would count twice.
void EncodedTimeline::spread_to(std::uint64_t end_us) {
  if (!target_ || target_->since_us >= end_us) return;
  const std::uint32_t rate = target_->kbps;
  std::uint64_t h = target_->since_us;
  while (h < END_US) {
    const std::uint64_t n = h / kSecondUs;
    const std::uint64_t next_second = (n + 1) * kSecondUs;
    const std::uint64_t end = std::min(end_us, next_second);
    TimelineBucket& b = bucket(n);
    const Wide weighted = Wide{end - h} * rate;
    b.target_kbps_us = weighted > kU64Max - b.target_kbps_us ? kU64Max : b.target_kbps_us + static_cast<std::uint64_t>(weighted);
    b.covered_us += end - h;
    if (!b.has_target || rate < b.lowest_target_kbps) b.lowest_target_kbps = rate;
    b.has_target = true;
    if (next_second >= end_us) break;
    h = end;
  }
}

void EncodedTimeline::record_target(std::chrono::nanoseconds at, std::uint32_t kbps) {
  const std::uint64_t e = to_us(at);
  spread_to(e);
  // A target never starts before the one it replaces, so no microsecond is covered twice.
  const std::uint64_t since = target_ ? std::max(e, target_->since_us) : e;
  target_ = Target{kbps, since};
}

void EncodedTimeline::add_frame(std::chrono::nanoseconds at, std::uint64_t bytes, bool keyframe) {
  const std::uint64_t n = to_us(at) / kSecondUs;
  if (n >= MAX_BUCKETS) return;
  TimelineBucket& b = bucket(n);
  if (b.frames < kU32Max) ++b.frames;
  if (keyframe && b.keyframes < kU32Max) ++b.keyframes;
  b.bytes = add_sat(b.bytes, bytes);
}

std::vector<TimelineRecord> EncodedTimeline::finish(std::chrono::nanoseconds at) && {
  const std::uint64_t e = to_us(at);
  spread_to(e);
  // The - 1 makes an end at exactly 3 s close bucket 2 instead of opening bucket 3.
  if (e > 0 && e <= END_US) bucket((e - 1) / kSecondUs);

  std::vector<TimelineRecord> records;
  records.reserve(buckets_.size());
  for (std::size_t n = 0; n < buckets_.size(); ++n) {
    const TimelineBucket& b = buckets_[n];
    const std::uint64_t start = n * kSecondUs;
    TimelineRecord r;
    r.second = static_cast<std::uint32_t>(n);
    // At least 1 ms, even for a bucket past the end, since the bit rate divides by it.
    r.duration_ms = e <= start ? 1
                               : static_cast<std::uint32_t>(std::max<std::uint64_t>(
                                     std::min(e - start, kSecondUs) / 1000, 1));
    r.frames = b.frames;
    r.keyframes = b.keyframes;
    r.bytes = b.bytes;
    const std::uint64_t bits = b.bytes > kU64Max / 8 ? kU64Max : b.bytes * 8;
    // Bits per millisecond are kbps; adding half the divisor rounds to nearest: (8000 + 375) / 750
    // = 11.
    r.encoded_kbps = to_u32_sat((Wide{bits} + r.duration_ms / 2) / r.duration_ms);
    r.target_kbps = b.covered_us > 0 ? to_u32_sat((Wide{b.target_kbps_us} + b.covered_us / 2) / b.covered_us) : 0;
    r.lowest_target_kbps = b.has_target ? b.lowest_target_kbps : 0;
    records.push_back(r);
  }
  buckets_.clear();
  target_.reset();
  return records;
}

}  // namespace lumaro::telemetry
