// Input messages: InputStatus, InputCapabilities, TouchFrame, PenFrame.
//
// Plain values that own their data. Positions and sizes are u16 scaled to the streamed picture
// (0..65535 across its width or height); times are the device's microseconds. Encoded and decoded
// through control_message.h, which checks every range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumaro::protocol {

inline constexpr std::size_t MAX_TOUCH_CONTACTS = 10;  // contacts per touch sample
inline constexpr std::size_t MAX_INPUT_SAMPLES = 32;   // samples per touch or pen frame
inline constexpr std::int16_t MAX_PEN_TILT = 9000;     // hundredths of a degree, either sign
inline constexpr std::uint16_t MAX_PEN_ROTATION = 35999;

// Type 5, host to device: whether the host injects the device's input.
struct InputStatus {
  bool input_on = false;
  bool operator==(const InputStatus&) const = default;
};

// What the device's pen reports (`PenCapabilities` bits 1..6; bit 0, a pen is present, is the
// optional around it in `InputCapabilities`).
struct PenCapabilities {
  bool pressure = false;
  bool tilt = false;
  bool hover = false;
  bool eraser = false;
  bool barrel = false;
  bool rotation = false;
  std::uint16_t pressure_levels = 0;  // 0 when not given; must be 0 without `pressure`
  bool operator==(const PenCapabilities&) const = default;
};

// Type 6, device to host.
struct InputCapabilities {
  std::uint8_t max_touch_contacts = 0;  // 0 = no touch screen; at most 10
  std::optional<PenCapabilities> pen;   // absent: no pen
  bool operator==(const InputCapabilities&) const = default;
};

// Wire values are position + 1 (1 down .. 4 cancel).
enum class TouchPhase : std::uint8_t { down = 0, move = 1, up = 2, cancel = 3 };

struct TouchContact {
  std::uint8_t id = 0;  // distinct within one sample
  TouchPhase phase = TouchPhase::down;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t size = 0;  // scaled like x; 0 when the device gives none
  bool operator==(const TouchContact&) const = default;
};

struct TouchSample {
  std::uint64_t time_us = 0;
  std::vector<TouchContact> contacts;  // 1..10
  bool operator==(const TouchSample&) const = default;
};

// Type 7, device to host: 1..32 samples whose times never go backwards.
struct TouchFrame {
  std::vector<TouchSample> samples;
  bool operator==(const TouchFrame&) const = default;
};

// Wire values are position + 1 (1 hover .. 5 leave).
enum class PenPhase : std::uint8_t { hover = 0, down = 1, move = 2, up = 3, leave = 4 };

// Wire byte: barrel | eraser << 1 | inverted << 2; eraser only together with inverted.
struct PenButtons {
  bool barrel = false;
  bool eraser = false;
  bool inverted = false;
  bool operator==(const PenButtons&) const = default;
};

struct PenSample {
  std::uint64_t time_us = 0;
  PenPhase phase = PenPhase::hover;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t pressure = 0;
  std::int16_t tilt_x = 0;     // -9000..9000 hundredths of a degree
  std::int16_t tilt_y = 0;     // -9000..9000
  std::uint16_t rotation = 0;  // 0..35999 hundredths of a degree
  PenButtons buttons;
  bool operator==(const PenSample&) const = default;
};

// Type 8, device to host: 1..32 samples whose times never go backwards.
struct PenFrame {
  std::vector<PenSample> samples;
  bool operator==(const PenFrame&) const = default;
};

}  // namespace lumaro::protocol
