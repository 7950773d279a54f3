// InputStats and InputReport: the counters of one session's input relay and the "input" section
// of its session report. Plain values; counters saturate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumaro/base/json.h"
#include "lumaro/host_core/input_mode.h"

namespace lumaro::host_core {

struct InputStats {
  std::uint64_t touch_messages = 0;
  std::uint64_t pen_messages = 0;
  std::uint64_t touch_frames_applied = 0;  // frames handed to the injector
  std::uint64_t pen_samples_applied = 0;   // pen records handed to the injector
  std::uint64_t rate_limited = 0;          // messages over the rate limit
  std::uint64_t ignored = 0;               // contacts and samples that had nothing to act on
  std::uint64_t without_target = 0;        // messages while the streamed monitor was not located
  std::uint64_t sink_errors = 0;           // injector calls that failed
  std::optional<std::string> first_sink_error;
  bool operator==(const InputStats&) const = default;
};

struct InputReport {
  InputMode mode = InputMode::off;
  std::optional<std::string> client_capabilities;
  std::optional<std::string> injector_error;  // the creation failure last seen
  std::uint64_t ignored_while_off = 0;        // touch and pen messages while there was no injector
  InputStats stats;
  bool operator==(const InputReport&) const = default;
};

// {"touch_messages":0,...,"sink_errors":0,"first_sink_error":null}
std::string input_stats_json(const InputStats& stats);
// The same as a value, for reports that hold it.
base::JsonValue input_stats_value(const InputStats& stats);
// {"mode":"on","client_capabilities":null,"injector_error":null,"ignored_while_off":0,"stats":{...}}
std::string input_report_json(const InputReport& report);

// Adds one to a counter, held at its largest value.
inline void count_up(std::uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}

}  // namespace lumaro::host_core
