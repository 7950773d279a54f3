// SampleRing: a bounded store of latency samples (microseconds) that keeps the most recent ones;
// LatencySummary: count, mean and nearest-rank percentiles of what a ring kept.
//
// A ring has one owner and no lock. It allocates only while growing to its capacity. A ring of
// capacity 0 keeps nothing: every push is dropped and its summary stays empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumaro::telemetry {

struct LatencySummary {
  std::uint64_t count = 0;  // samples kept
  double mean_us = 0.0;
  std::uint64_t p50_us = 0;
  std::uint64_t p95_us = 0;
  std::uint64_t p99_us = 0;
  std::uint64_t max_us = 0;
  bool operator==(const LatencySummary&) const = default;
};

// The summary as a JSON object in its key order; null for none.
std::string latency_summary_json(const std::optional<LatencySummary>& summary);

class SampleRing {
 public:
  explicit SampleRing(std::uint64_t capacity) : capacity_(capacity) {}

  // Appends until full, then replaces the oldest sample.
  void push(std::uint64_t sample);

  // Nothing when no sample is kept; the ring is not changed.
  std::optional<LatencySummary> summary() const;

  std::uint64_t capacity() const { return capacity_; }
  // The samples in storage order (once full, the oldest is at the cursor).
  std::span<const std::uint64_t> samples() const { return samples_; }

 private:
  std::vector<std::uint64_t> samples_;
  std::uint64_t capacity_;
  std::uint64_t cursor_ = 0;
};

}  // namespace lumaro::telemetry
