// Timing: the reduced-blanking timing the driver gives a mode, and whether it fits an EDID
// detailed timing descriptor. Pure functions.
#pragma once

#include <cstdint>

namespace lumaro::idd {

struct Timing {
  std::uint32_t h_active = 0, h_front_porch = 0, h_sync = 0, h_back_porch = 0;
  std::uint32_t v_active = 0, v_front_porch = 0, v_sync = 0, v_back_porch = 0;
  std::uint32_t pixel_clock = 0;  // 10 kHz units
  std::uint32_t h_blanking() const { return h_front_porch + h_sync + h_back_porch; }
  std::uint32_t v_blanking() const { return v_front_porch + v_sync + v_back_porch; }
  bool operator==(const Timing&) const = default;
};

// Horizontal blanking 80 (8 + 32 + 40); vertical sync 8, back porch 6 and a front porch of 1 to
// 63 lines chosen so the vertical blanking lasts at least 460 us. A refresh of 0 gives front
// porch 1 and pixel clock 0 (which fits nothing).
Timing mode_timing(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_millihertz);

// The 640x480 timing used when nothing else fits a descriptor.
inline constexpr Timing kFallbackTiming{640, 8, 32, 40, 480, 1, 8, 6, 2138};

bool fits_detailed_descriptor(const Timing& timing);

}  // namespace lumaro::idd
