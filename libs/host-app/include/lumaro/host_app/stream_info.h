// What a session streams and how fast.
#pragma once

#include <cstdint>
#include <optional>

#include "lumaro/host_app/choices.h"

namespace lumaro::host_app {

// The stream the host accepted: codec, size and frame rate in millihertz.
struct StreamInfo {
  VideoCodec codec = VideoCodec::h264;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t refresh_mhz = 0;
  bool operator==(const StreamInfo&) const = default;
};

// Rates over the last report period. Equality is by value, so a NaN never equals anything.
struct LiveRates {
  double fps = 0;
  double mbps = 0;
  std::optional<double> latency_ms;  // present when a frame completed
  bool operator==(const LiveRates&) const = default;
};

}  // namespace lumaro::host_app
