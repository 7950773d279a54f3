// The display configuration facility: the display paths and modes of every adapter
// (GetDisplayConfigBufferSizes, QueryDisplayConfig), the names of a target and a source
// (DisplayConfigGetDeviceInfo), a new topology validated or applied (SetDisplayConfig), and the
// current mode of a GDI display device (EnumDisplaySettingsExW).
//
// Records keep the system's layouts (72-byte paths, 64-byte modes, 420-byte target names,
// 84-byte source names). Every call answers a Win32 error code (0 on success; a LONG on the system,
// printed signed), as the system's calls do; a call writes its outputs only when it succeeds.
//
// Threads: any thread; the configuration is shared with every other program and may change
// between two calls.
//
// Implementation: lm_display_config_sim (the simulated computer's monitors, every call's
// failure injectable).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "lumaro/platform/win32.h"

namespace lumaro::platform::display_config {

// QueryDisplayConfig flags.
inline constexpr std::uint32_t QDC_ALL_PATHS = 0x1;
inline constexpr std::uint32_t QDC_ONLY_ACTIVE_PATHS = 0x2;

// SetDisplayConfig flags.
inline constexpr std::uint32_t SDC_USE_SUPPLIED_DISPLAY_CONFIG = 0x20;
inline constexpr std::uint32_t SDC_VALIDATE = 0x40;
inline constexpr std::uint32_t SDC_APPLY = 0x80;
inline constexpr std::uint32_t SDC_SAVE_TO_DATABASE = 0x200;
inline constexpr std::uint32_t SDC_ALLOW_CHANGES = 0x400;

inline constexpr std::uint32_t DISPLAYCONFIG_PATH_ACTIVE = 0x1;
inline constexpr std::uint32_t DISPLAYCONFIG_PATH_MODE_IDX_INVALID = 0xFFFFFFFF;

inline constexpr std::uint32_t DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE = 1;
inline constexpr std::uint32_t DISPLAYCONFIG_MODE_INFO_TYPE_TARGET = 2;

inline constexpr std::uint32_t DISPLAYCONFIG_ROTATION_IDENTITY = 1;
inline constexpr std::uint32_t DISPLAYCONFIG_SCALING_IDENTITY = 1;
inline constexpr std::uint32_t DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE = 1;
inline constexpr std::uint32_t DISPLAYCONFIG_PIXELFORMAT_32BPP = 4;

inline constexpr std::uint32_t DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME = 1;
inline constexpr std::uint32_t DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME = 2;

// Target name flags.
inline constexpr std::uint32_t TARGET_NAME_FRIENDLY_NAME_FROM_EDID = 0x1;
inline constexpr std::uint32_t TARGET_NAME_FRIENDLY_NAME_FORCED = 0x2;
inline constexpr std::uint32_t TARGET_NAME_EDID_IDS_VALID = 0x4;

struct DisplayRational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  bool operator==(const DisplayRational&) const = default;
};

struct PathSourceInfo {
  win32::Luid adapter_id;
  std::uint32_t id = 0;
  std::uint32_t mode_info_idx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  std::uint32_t status_flags = 0;
  bool operator==(const PathSourceInfo&) const = default;
};

struct PathTargetInfo {
  win32::Luid adapter_id;
  std::uint32_t id = 0;
  std::uint32_t mode_info_idx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  std::uint32_t output_technology = 0;
  std::uint32_t rotation = 0;
  std::uint32_t scaling = 0;
  DisplayRational refresh_rate;
  std::uint32_t scan_line_ordering = 0;
  std::int32_t target_available = 0;  // a BOOL
  std::uint32_t status_flags = 0;
  bool operator==(const PathTargetInfo&) const = default;
};

struct PathInfo {
  PathSourceInfo source_info;
  PathTargetInfo target_info;
  std::uint32_t flags = 0;
  bool operator==(const PathInfo&) const = default;
};

struct Region2D {
  std::uint32_t cx = 0;
  std::uint32_t cy = 0;
  bool operator==(const Region2D&) const = default;
};

struct VideoSignalInfo {
  std::uint64_t pixel_rate = 0;
  DisplayRational h_sync_freq;
  DisplayRational v_sync_freq;
  Region2D active_size;
  Region2D total_size;
  std::uint32_t video_standard = 0;  // bits 0-15 the standard, 16-21 vSyncFreqDivider
  std::uint32_t scan_line_ordering = 0;
  bool operator==(const VideoSignalInfo&) const = default;
};

struct TargetMode {
  VideoSignalInfo target_video_signal_info;
  bool operator==(const TargetMode&) const = default;
};

struct PointL {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointL&) const = default;
};

struct SourceMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = 0;
  PointL position;
  bool operator==(const SourceMode&) const = default;
};

// One mode: `info_type` tells which member of the union holds it.
struct ModeInfo {
  std::uint32_t info_type = 0;
  std::uint32_t id = 0;
  win32::Luid adapter_id;
  union {
    TargetMode target_mode;
    SourceMode source_mode;
    std::array<std::uint8_t, 48> raw;
  };

  ModeInfo() : raw{} {}
  static ModeInfo source(std::uint32_t id, win32::Luid adapter, SourceMode mode) {
    ModeInfo m;
    m.info_type = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
    m.id = id;
    m.adapter_id = adapter;
    m.source_mode = mode;
    return m;
  }
  static ModeInfo target(std::uint32_t id, win32::Luid adapter, VideoSignalInfo signal) {
    ModeInfo m;
    m.info_type = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    m.id = id;
    m.adapter_id = adapter;
    m.target_mode.target_video_signal_info = signal;
    return m;
  }
  // Same type, id, adapter and bytes of the union.
  bool operator==(const ModeInfo& other) const { return std::memcmp(this, &other, sizeof(ModeInfo)) == 0; }
};

struct DeviceInfoHeader {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  win32::Luid adapter_id;
  std::uint32_t id = 0;
};

struct TargetDeviceName {
  DeviceInfoHeader header{DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, 420, {}, 0};
  std::uint32_t flags = 0;
  std::uint32_t output_technology = 0;
  std::uint16_t edid_manufacture_id = 0;
  std::uint16_t edid_product_code_id = 0;
  std::uint32_t connector_instance = 0;
  std::array<char16_t, 64> monitor_friendly_device_name{};
  std::array<char16_t, 128> monitor_device_path{};
};

struct SourceDeviceName {
  DeviceInfoHeader header{DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, 84, {}, 0};
  std::array<char16_t, 32> view_gdi_device_name{};
};

static_assert(sizeof(PathInfo) == 72);
static_assert(sizeof(ModeInfo) == 64);
static_assert(sizeof(TargetDeviceName) == 420);
static_assert(sizeof(SourceDeviceName) == 84);

inline constexpr std::uint32_t ENUM_CURRENT_SETTINGS = 0xFFFFFFFF;

// The part of a display device's settings record that callers read.
struct DisplaySettings {
  PointL position;
  std::uint32_t bits_per_pel = 0;
  std::uint32_t pels_width = 0;
  std::uint32_t pels_height = 0;
  std::uint32_t display_frequency = 0;  // hertz
};

class DisplayConfigApi {
 public:
  virtual ~DisplayConfigApi() = default;
  // The number of path and mode records that QueryDisplayConfig with `flags` needs.
  virtual win32::Win32Error get_display_config_buffer_sizes(std::uint32_t flags, std::uint32_t& path_count,
                                                            std::uint32_t& mode_count) = 0;
  // Fills `paths` and `modes` and sets the counts written; ERROR_INSUFFICIENT_BUFFER when the
  // configuration needs more records than the arrays hold.
  virtual win32::Win32Error query_display_config(std::uint32_t flags, std::span<PathInfo> paths,
                                                 std::uint32_t& path_count, std::span<ModeInfo> modes,
                                                 std::uint32_t& mode_count) = 0;
  // DisplayConfigGetDeviceInfo for a target's name (header type 2, size 420) and a source's
  // name (type 1, size 84); the header names the adapter and the target or source id.
  virtual win32::Win32Error get_target_name(TargetDeviceName& request) = 0;
  virtual win32::Win32Error get_source_name(SourceDeviceName& request) = 0;
  virtual win32::Win32Error set_display_config(std::span<const PathInfo> paths, std::span<const ModeInfo> modes,
                                               std::uint32_t flags) = 0;
  // EnumDisplaySettingsExW: false when the device has no such settings.
  virtual bool enum_display_settings_ex(std::u16string_view device_name, std::uint32_t mode_num,
                                        DisplaySettings& settings, std::uint32_t flags) = 0;
};

// The process's display configuration (defined by the linked implementation).
DisplayConfigApi& system_display_config();

}  // namespace lumaro::platform::display_config
