// PipelineSettings: the settings of one session's pipeline (frame loop, governors, video sender,
// feedback time-out and bit-rate bounds), with their defaults. A plain value, read only by the
// frame loop.
#pragma once

#include <chrono>
#include <cstdint>

#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/rate_controller.h"

namespace lumaro::host_core {

struct PipelineSettings {
  // Longest single wait of the frame loop.
  std::chrono::nanoseconds max_wait = std::chrono::milliseconds(10);
  std::uint32_t frame_rate_mhz = 60000;
  // Consecutive capture losses handled by reopening.
  std::uint32_t max_reopens = 10;
  // Run FrameRateSteps (encoder latency) and DeviceLoad (display reports).
  bool encoder_governor = true;
  bool device_governor = true;
  transport::SenderConfig sender{};
  // The session stops when no valid feedback datagram came for this long (from the start until
  // the first one).
  std::chrono::nanoseconds feedback_timeout = std::chrono::seconds(3);
  std::uint32_t min_kbps = 1000;
  std::uint32_t max_kbps = 20000;
};

// The bit-rate limits for a stream of width x height under these settings.
transport::BitrateLimits bitrate_limits(const PipelineSettings& settings, std::uint16_t width, std::uint16_t height);

}  // namespace lumaro::host_core
