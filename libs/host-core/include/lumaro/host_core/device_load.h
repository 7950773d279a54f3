// DeviceLoad: the device-load governor. The device's display reports (a sequence number and
// running counts of displayed and dropped frames) are measured over windows of five seconds and
// move a frame-rate ceiling down or up a short ladder (the session's rate, then 60 and 30 fps
// where lower) through a StepController.
//
// A plain value with no clock: every call takes the current instant. Used by the session thread
// alone. Nothing fails: repeated, old and implausible reports are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/step_controller.h"

namespace lumaro::host_core {

// The fields of a display report that the governor reads (counters wrap modulo 2^32).
struct DisplayReport {
  std::uint32_t sequence = 0;
  std::uint32_t delivered = 0;
  std::uint32_t dropped = 0;
  bool operator==(const DisplayReport&) const = default;
};

// The "device_load" record of the pipeline report, in its key order.
struct DeviceLoadSummary {
  std::uint64_t reports = 0;
  std::uint64_t frames_delivered = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t windows = 0;
  std::uint64_t frame_rate_reductions = 0;
  std::uint64_t reductions_undone = 0;
  std::uint64_t frame_rate_restores = 0;
  std::uint64_t failed_restores = 0;
  std::uint32_t lowest_frame_rate_millihertz = 0;
  bool operator==(const DeviceLoadSummary&) const = default;
};

// The session's rate (at least 1), then 60000 and 30000 each when below 0.9 x the last rung.
std::vector<std::uint32_t> build_rate_ladder(std::uint32_t rate_mhz);

// True when report sequence `next` is newer than `previous`: a difference of 1 .. 2^31 - 2
// modulo 2^32.
bool sequence_is_newer(std::uint32_t next, std::uint32_t previous);

class DeviceLoad {
 public:
  static constexpr std::uint32_t MAX_REPORT_GAP = 4800;  // frames; a larger jump is not trusted
  static constexpr std::uint64_t MIN_WINDOW_FRAMES = 50;

  DeviceLoad(std::uint32_t frame_rate_mhz, Instant now);

  // One new display report, with the capture interval in force.
  void evaluate(const DisplayReport& report, Duration interval, Instant now);

  // The rate of the current rung in millihertz; the capture interval is at least 10^12 / it ns.
  std::uint32_t step_rate() const;
  DeviceLoadSummary summary() const;

  const std::vector<std::uint32_t>& ladder() const { return ladder_; }
  const StepController& controller() const { return controller_; }

 private:
  std::uint32_t rung(std::uint32_t index) const;

  StepController controller_;
  std::vector<std::uint32_t> ladder_;
  std::optional<DisplayReport> previous_report_;
  Instant ignore_until_;
  std::uint64_t window_delivered_ = 0;
  std::uint64_t window_dropped_ = 0;
  Instant window_start_{};
  std::optional<Duration> window_interval_;
  std::uint64_t reports_ = 0;
  std::uint64_t frames_delivered_ = 0;
  std::uint64_t frames_dropped_ = 0;
};

// The session report's sentence about the display reports, or nothing (no summary: the
// governor was off; or nothing worth saying).
std::optional<std::string> describe_display_reports(const std::optional<DeviceLoadSummary>& summary);

}  // namespace lumaro::host_core
