/*
 * Keeps recent samples and summarizes them. push fills the vector, then overwrites in a circle;
 * summary works on a sorted copy, so the ring's order survives.
 */
#include "lumaro/telemetry/latency.h"

#include <algorithm>

#include <fmt/format.h>

namespace lumaro::telemetry {

namespace {

__extension__ typedef unsigned __int128 Wide;

// Index of the nearest-rank percentile: the ceil(n * p / 100)-th smallest, counted from 1.
std::size_t rank_index(std::size_t n, unsigned p) {
  const Wide scaled = Wide{n} * p;
  auto index = static_cast<std::size_t>(scaled / 100);
  if (scaled % 100 == 0 && index > 0) --index;
  return index;
}

}  // namespace

void SampleRing::push(std::uint64_t sample) {
  // Also keeps the modulo below from dividing by 0.
  if (capacity_ == 0) return;
  if (samples_.size() < capacity_) {
    samples_.push_back(sample);
    return;
  }
  samples_[cursor_] = sample;
  cursor_ = (cursor_ + 1) % capacity_;
}

std::optional<LatencySummary> SampleRing::summary() const {
  if (samples_.empty()) return std::nullopt;
  std::vector<std::uint64_t> sorted(samples_.begin(), samples_.end());
  std::sort(sorted.begin(), sorted.end());

  // Summed as double, because large samples could overflow 64 bits.
  double sum = 0.0;
  for (std::uint64_t v : sorted) sum += static_cast<double>(v);

  const std::size_t n = sorted.size();
  LatencySummary s;
  s.count = n;
  s.mean_us = sum / static_cast<double>(n);
  s.p50_us = sorted[rank_index(n, 50)];
  s.p95_us = sorted[rank_index(n, 95)];
  s.p99_us = sorted[rank_index(n, 99)];
  s.max_us = sorted.back();
  return s;
}

std::string latency_summary_json(const std::optional<LatencySummary>& s) {
  if (!s) return "null";
  return fmt::format(R"({{"count":{},"mean_us":{},"p50_us":{},"p95_us":{},"p99_us":{},"max_us":{}}})", s->count,
                     s->mean_us, s->p50_us, s->p95_us, s->p99_us, s->max_us);
}

}  // namespace lumaro::telemetry
