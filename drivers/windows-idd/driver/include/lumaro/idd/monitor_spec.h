// MonitorSpec: the part of an add request that the EDID and mode-list builders read. A plain
// value; the 100-byte request form gives a physical size of 0 x 0.
#pragma once

#include <array>
#include <cstdint>

#include "lumaro/idd/contract.h"

namespace lumaro::idd {

struct MonitorSpec {
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
  std::uint32_t refresh_millihertz = 0;
  MonitorKey key;
  Name name{};
  std::uint16_t width_mm = 0;  // 0 x 0: no physical size
  std::uint16_t height_mm = 0;
  bool operator==(const MonitorSpec&) const = default;
};

MonitorSpec monitor_spec(const AddMonitorRequest& request);

// The key's 16 bytes as they travel in the request.
std::array<std::uint8_t, kMonitorKeySize> key_bytes(const MonitorKey& key);

}  // namespace lumaro::idd
