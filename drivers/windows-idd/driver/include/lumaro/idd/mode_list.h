// The list of modes a monitor offers, derived from its requested size: entry 0 is the requested
// mode (the preferred one), then smaller sizes of the same aspect from a standard size table and,
// when that gives too few, scaled sizes; every entry carries the requested refresh. A pure
// function of the request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumaro/idd/monitor_spec.h"

namespace lumaro::idd {

struct ModeEntry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_millihertz = 0;
  bool operator==(const ModeEntry&) const = default;
};

inline constexpr std::size_t kMaxModes = 16;

struct ModeList {
  std::array<ModeEntry, kMaxModes> entries{};
  std::size_t count = 0;  // 1 to 16
  std::span<const ModeEntry> view() const { return {entries.data(), count}; }
  bool operator==(const ModeList&) const = default;
};

struct ModeSize {
  std::uint32_t width;
  std::uint32_t height;
};
// Landscape sizes in the order the mode list takes them.
inline constexpr std::array<ModeSize, 32> kStandardSizes{{
    {7680, 4320}, {5120, 2880}, {5120, 2160}, {3840, 2400}, {3840, 2160}, {3440, 1440}, {3200, 2000}, {3200, 1800},
    {3000, 2000}, {2880, 1800}, {2736, 1824}, {2560, 1600}, {2560, 1440}, {2560, 1080}, {2160, 1440}, {2048, 1536},
    {1920, 1280}, {1920, 1200}, {1920, 1080}, {1680, 1050}, {1600, 1200}, {1600, 900},  {1440, 960},  {1440, 900},
    {1400, 1050}, {1280, 1024}, {1280, 960},  {1280, 800},  {1280, 720},  {1024, 768},  {800, 600},   {640, 480},
}};

ModeList build_mode_list(const MonitorSpec& monitor);

}  // namespace lumaro::idd
