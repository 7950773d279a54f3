/*
 * Copies an add request into a monitor spec and turns a monitor key into a fixed-size array of its
 * encoded bytes.
 */
#include "lumaro/idd/monitor_spec.h"

#include <algorithm>

namespace lumaro::idd {

MonitorSpec monitor_spec(const AddMonitorRequest& r) {
  return MonitorSpec{r.width, r.height, r.refresh_millihertz, r.key, r.name, r.width_mm, r.height_mm};
}

std::array<std::uint8_t, kMonitorKeySize> key_bytes(const MonitorKey& key) {
  std::array<std::uint8_t, kMonitorKeySize> out{};
  const base::Bytes encoded = encode(key);
  // The encoding must hold at least kMonitorKeySize bytes.
  std::copy_n(encoded.begin(), kMonitorKeySize, out.begin());
  return out;
}

}  // namespace lumaro::idd
