// The summary side of the benchmark programs, which hold our path against a reference in the
// same run: a console reporter that also keeps one figure per repetition of each benchmark
// (by function name), the best and the median of those, and the run set-up the programs share.
// Google Benchmark calls the reporter from the thread that runs the benchmarks; read it after
// the run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::bench {

// What one repetition is measured by.
enum class Figure {
  bytes_per_second,       // the rate SetBytesProcessed gives: higher is better
  items_per_second,       // the rate SetItemsProcessed gives: higher is better
  seconds_per_iteration,  // wall time of one iteration: lower is better
};

// Which repetition stands for a benchmark in a summary line.
enum class Statistic { best, median };

// The summaries print the best first, then the median.
inline constexpr std::array<Statistic, 2> SUMMARY_STATISTICS = {Statistic::best, Statistic::median};

inline const char* statistic_name(Statistic s) { return s == Statistic::best ? "best" : "median"; }

// The least, the median and the greatest of a set of figures; all 0 for an empty set.
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
  std::size_t count = 0;

  static Spread of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back(), n};
  }
};

// "summary (pairs): {what}: speed ratio min/median/max 0.950/0.980/1.010 over 7 pairs{goal}"
inline void print_speed_ratios(const char* what, const Spread& s, const char* goal = "") {
  if (s.count == 0) return;
  std::printf("summary (pairs): %s: speed ratio min/median/max %.3f/%.3f/%.3f over %zu pairs%s\n", what, s.min,
              s.median, s.max, s.count, goal);
}

class RepetitionReporter : public benchmark::ConsoleReporter {
 public:
  explicit RepetitionReporter(Figure figure, OutputOptions options = OO_Defaults)
      : ConsoleReporter(options), figure_(figure) {}

  // Prints as usual and keeps the figure of every repetition that ran without error.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      if (auto figure = figure_of(run)) figures_[run.run_name.function_name].push_back(*figure);
    }
  }

  // The median of a benchmark's repetitions; 0 when none ran.
  double median(const std::string& name) const {
    auto it = figures_.find(name);
    if (it == figures_.end() || it->second.empty()) return 0;
    return Spread::of(it->second).median;
  }

  // The repetition least disturbed by other work on the machine: the highest rate or the
  // shortest time; 0 when none ran.
  double best(const std::string& name) const {
    auto it = figures_.find(name);
    if (it == figures_.end() || it->second.empty()) return 0;
    return figure_ == Figure::seconds_per_iteration ? *std::min_element(it->second.begin(), it->second.end())
                                                    : *std::max_element(it->second.begin(), it->second.end());
  }

  double get(Statistic statistic, const std::string& name) const {
    return statistic == Statistic::best ? best(name) : median(name);
  }

  // How much faster `ours` ran than `reference` in each pair of repetitions (the i-th of each,
  // which random interleaving runs under the same load): the reference's time over ours, or our
  // rate over the reference's, so above 1 is faster. Empty when either side has no repetition.
  Spread speed_ratios(const std::string& ours, const std::string& reference) const {
    const auto a = figures_.find(ours);
    const auto b = figures_.find(reference);
    if (a == figures_.end() || b == figures_.end()) return {};
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(a->second.size(), b->second.size()); ++i) {
      const double x = a->second[i], y = b->second[i];
      if (x <= 0 || y <= 0) continue;
      ratios.push_back(figure_ == Figure::seconds_per_iteration ? y / x : x / y);
    }
    return Spread::of(std::move(ratios));
  }

 private:
  std::optional<double> figure_of(const Run& run) const {
    if (figure_ == Figure::seconds_per_iteration) {
      if (run.iterations == 0) return std::nullopt;
      return run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    auto it = run.counters.find(figure_ == Figure::bytes_per_second ? "bytes_per_second" : "items_per_second");
    if (it == run.counters.end()) return std::nullopt;
    return it->second.value;
  }

  Figure figure_;
  std::map<std::string, std::vector<double>> figures_;
};

// Repetitions interleaved at random, so that a change of machine load hits both sides alike.
inline constexpr std::initializer_list<const char*> INTERLEAVED_REPETITIONS = {
    "--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=7", "--benchmark_min_time=0.3"};

// Three times as many pairs, shorter, each after a warm-up: for benchmarks whose repetitions
// swing with the scheduler (thread hand-overs, a loaded machine), so that two runs' medians agree.
inline constexpr std::initializer_list<const char*> MANY_INTERLEAVED_REPETITIONS = {
    "--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=21", "--benchmark_min_time=0.15",
    "--benchmark_min_warmup_time=0.05"};

// Runs every selected benchmark into `reporter`, with `defaults` in front of the command line's
// flags (which come later and win). False when the command line holds a flag Google Benchmark
// does not know.
inline bool run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter,
                           std::initializer_list<const char*> defaults = {}) {
  std::vector<std::string> words(argv, argv + argc);
  words.insert(words.begin() + (argc > 0 ? 1 : 0), defaults.begin(), defaults.end());
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace lumaro::bench
