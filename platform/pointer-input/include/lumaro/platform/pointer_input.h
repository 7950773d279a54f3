// The synthetic pointer facility: devices that inject touch and pen input as if it came from
// hardware (CreateSyntheticPointerDevice, InjectSyntheticPointerInput,
// DestroySyntheticPointerDevice), shaped after those calls and their failure points.
//
// PointerInputApi is the facility of one desktop; a program picks it once and hands it to the
// injectors that use it (shared). A device is named by a handle (0 is no device). A call that
// fails answers 0 or false and sets the calling thread's last error (a Win32 error number), which
// get_last_error reads. Handles may be used from any thread; one device's injections are
// serialised by the layer.
//
// Records are plain values; every field a caller does not set stays 0.
//
// Implementations: lm_pointer_input_sim (records every injection, checks what the system checks,
// and fails any call on request; see pointer_input_sim.h) and lm_pointer_input_linux (an X
// server's pointer through XTEST; see pointer_input_linux.h).
#pragma once

#include <cstdint>
#include <span>

#include "lumaro/platform/win32.h"

namespace lumaro::platform::pointer_input {

// Pointer types.
inline constexpr std::uint32_t PT_POINTER = 1;
inline constexpr std::uint32_t PT_TOUCH = 2;
inline constexpr std::uint32_t PT_PEN = 3;

// Visual feedback modes of a synthetic device.
inline constexpr std::uint32_t POINTER_FEEDBACK_DEFAULT = 1;
inline constexpr std::uint32_t POINTER_FEEDBACK_INDIRECT = 2;
inline constexpr std::uint32_t POINTER_FEEDBACK_NONE = 3;

// The most contacts a synthetic touch device can take.
inline constexpr std::uint32_t MAX_TOUCH_COUNT = 256;

// POINTER_INFO::pointer_flags.
inline constexpr std::uint32_t POINTER_FLAG_NONE = 0x00000000;
inline constexpr std::uint32_t POINTER_FLAG_NEW = 0x00000001;
inline constexpr std::uint32_t POINTER_FLAG_INRANGE = 0x00000002;
inline constexpr std::uint32_t POINTER_FLAG_INCONTACT = 0x00000004;
inline constexpr std::uint32_t POINTER_FLAG_FIRSTBUTTON = 0x00000010;
inline constexpr std::uint32_t POINTER_FLAG_SECONDBUTTON = 0x00000020;
inline constexpr std::uint32_t POINTER_FLAG_THIRDBUTTON = 0x00000040;
inline constexpr std::uint32_t POINTER_FLAG_FOURTHBUTTON = 0x00000080;
inline constexpr std::uint32_t POINTER_FLAG_FIFTHBUTTON = 0x00000100;
inline constexpr std::uint32_t POINTER_FLAG_PRIMARY = 0x00002000;
inline constexpr std::uint32_t POINTER_FLAG_CONFIDENCE = 0x00004000;
inline constexpr std::uint32_t POINTER_FLAG_CANCELED = 0x00008000;
inline constexpr std::uint32_t POINTER_FLAG_DOWN = 0x00010000;
inline constexpr std::uint32_t POINTER_FLAG_UPDATE = 0x00020000;
inline constexpr std::uint32_t POINTER_FLAG_UP = 0x00040000;

// POINTER_TOUCH_INFO::touch_flags and touch_mask.
inline constexpr std::uint32_t TOUCH_FLAG_NONE = 0x00000000;
inline constexpr std::uint32_t TOUCH_MASK_NONE = 0x00000000;
inline constexpr std::uint32_t TOUCH_MASK_CONTACTAREA = 0x00000001;
inline constexpr std::uint32_t TOUCH_MASK_ORIENTATION = 0x00000002;
inline constexpr std::uint32_t TOUCH_MASK_PRESSURE = 0x00000004;

// POINTER_PEN_INFO::pen_flags and pen_mask.
inline constexpr std::uint32_t PEN_FLAG_NONE = 0x00000000;
inline constexpr std::uint32_t PEN_FLAG_BARREL = 0x00000001;
inline constexpr std::uint32_t PEN_FLAG_INVERTED = 0x00000002;
inline constexpr std::uint32_t PEN_FLAG_ERASER = 0x00000004;
inline constexpr std::uint32_t PEN_MASK_NONE = 0x00000000;
inline constexpr std::uint32_t PEN_MASK_PRESSURE = 0x00000001;
inline constexpr std::uint32_t PEN_MASK_ROTATION = 0x00000002;
inline constexpr std::uint32_t PEN_MASK_TILT_X = 0x00000004;
inline constexpr std::uint32_t PEN_MASK_TILT_Y = 0x00000008;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct PointerRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const PointerRect&) const = default;
};

struct PointerInfo {
  std::uint32_t pointer_type = 0;
  std::uint32_t pointer_id = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t pointer_flags = 0;
  std::uint64_t source_device = 0;  // a handle
  std::uint64_t hwnd_target = 0;    // a window handle
  Point pt_pixel_location;
  Point pt_himetric_location;
  Point pt_pixel_location_raw;
  Point pt_himetric_location_raw;
  std::uint32_t time = 0;
  std::uint32_t history_count = 0;
  std::int32_t input_data = 0;
  std::uint32_t key_states = 0;
  std::uint64_t performance_count = 0;
  std::int32_t button_change_type = 0;
  bool operator==(const PointerInfo&) const = default;
};

struct PointerTouchInfo {
  PointerInfo pointer_info;
  std::uint32_t touch_flags = 0;
  std::uint32_t touch_mask = 0;
  PointerRect rc_contact;
  PointerRect rc_contact_raw;
  std::uint32_t orientation = 0;
  std::uint32_t pressure = 0;
  bool operator==(const PointerTouchInfo&) const = default;
};

struct PointerPenInfo {
  PointerInfo pointer_info;
  std::uint32_t pen_flags = 0;
  std::uint32_t pen_mask = 0;
  std::uint32_t pressure = 0;  // 0..1024
  std::uint32_t rotation = 0;  // degrees, 0..359
  std::int32_t tilt_x = 0;     // degrees, -90..90
  std::int32_t tilt_y = 0;
  bool operator==(const PointerPenInfo&) const = default;
};

// POINTER_TYPE_INFO: `type` tells which of the two records is meant (the system's union); the
// other one stays 0.
struct PointerTypeInfo {
  std::uint32_t type = 0;
  PointerTouchInfo touch_info;
  PointerPenInfo pen_info;
  bool operator==(const PointerTypeInfo&) const = default;
};

// HSYNTHETICPOINTERDEVICE; 0 is no device.
using SyntheticPointerDevice = std::uint64_t;

// The pointer record inside a record of either type.
inline const PointerInfo& pointer_info_of(const PointerTypeInfo& record) {
  return record.type == PT_TOUCH ? record.touch_info.pointer_info : record.pen_info.pointer_info;
}

// What creation takes: PT_TOUCH with 1..MAX_TOUCH_COUNT contacts or PT_PEN with 1, and one of the
// three feedback modes.
inline bool valid_device_request(std::uint32_t pointer_type, std::uint32_t max_count, std::uint32_t feedback_mode) {
  const bool type_ok = pointer_type == PT_TOUCH || pointer_type == PT_PEN;
  const bool count_ok = pointer_type == PT_PEN ? max_count == 1 : max_count >= 1 && max_count <= MAX_TOUCH_COUNT;
  const bool mode_ok = feedback_mode >= POINTER_FEEDBACK_DEFAULT && feedback_mode <= POINTER_FEEDBACK_NONE;
  return type_ok && count_ok && mode_ok;
}

// What every injection takes: 1..max_count records, each of the device's type inside and out.
inline bool frame_fits_device(std::uint32_t pointer_type, std::uint32_t max_count,
                              std::span<const PointerTypeInfo> records) {
  if (records.empty() || records.size() > max_count) return false;
  for (const auto& r : records) {
    if (r.type != pointer_type || pointer_info_of(r).pointer_type != pointer_type) return false;
  }
  return true;
}

class PointerInputApi {
 public:
  virtual ~PointerInputApi() = default;

  // CreateSyntheticPointerDevice: a device of `pointer_type` (PT_TOUCH or PT_PEN) that takes up
  // to `max_count` contacts at once (1..256 for touch, 1 for a pen). 0 on failure.
  virtual SyntheticPointerDevice create_synthetic_pointer_device(std::uint32_t pointer_type, std::uint32_t max_count,
                                                                 std::uint32_t feedback_mode) = 0;

  // InjectSyntheticPointerInput: one frame of `records` (their count as u32, 1..max_count), all
  // of the device's type. False on failure.
  virtual bool inject_synthetic_pointer_input(SyntheticPointerDevice device,
                                              std::span<const PointerTypeInfo> records) = 0;

  // DestroySyntheticPointerDevice: contacts still down on it end. A 0 or unknown handle is
  // ignored.
  virtual void destroy_synthetic_pointer_device(SyntheticPointerDevice device) = 0;

  // GetLastError of the calling thread.
  virtual win32::Win32Error get_last_error() = 0;
};

}  // namespace lumaro::platform::pointer_input
