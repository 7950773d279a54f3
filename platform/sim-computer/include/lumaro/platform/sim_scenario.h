// The scenario file of a simulated computer: a small line-based text that sets up adapters,
// their monitors, the pointer and injected failures. Read by our own reader, which checks every
// value and refuses what it does not know; it never trusts sizes from the file with memory.
//
//   # comment                      (blank lines and lines starting with # are skipped)
//   adapter description="Sim GPU" luid=0x1234:0 [vendor=0x10de] [device=0x2204] [memory_mb=512]
//           [output5=yes|no] [feature_level=0xb100] [sources=1..64]
//   output name="\\.\DISPLAY1" [left=0] [top=0] (width=1920 height=1080 | right=1920 bottom=1080)
//          [attached=yes|no] [refresh_mhz=60000] [format=87] [content=desktop|none|animated]
//          [target_id=0x1101] [source=0] [friendly_name="..."] [pnp="VDL" | edid_manufacturer=0x588C]
//          [edid_product=0x1337] [edid_valid=yes|no] [technology=5] [exact_mode=yes|no]
//   cursor x=100 y=100 [visible=yes|no]
//   secure_desktop
//   fault op=D3D11CreateDevice code=0x887A0004 [times=1|forever] [skip=0]
//   driver_monitors [arrival=extend|inactive|clone] [after_ms=0] [adapter=0]
//
// driver_monitors says how the display driver's monitors arrive (DriverArrival): extended onto
// the desktop after after_ms, left off it, or shown as a clone; as targets of the adapter
// numbered from 0 in the order above.
// An output belongs to the adapter above it. Values are decimal or 0x-hexadecimal integers,
// yes/no, or "quoted" text with the escapes \\ \" \n \t and \u{hex} (one code point; a surrogate
// value gives that raw UTF-16 unit, so broken names can be written). Limits: 64 adapters,
// 64 outputs per adapter, lines of 4096 bytes, files of 1 MiB.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::sim {

struct ScenarioError {
  std::size_t line = 0;  // 0: the file as a whole
  std::string message;

  // "scenario line {}: {}" or "scenario: {}".
  std::string text() const;
  bool operator==(const ScenarioError&) const = default;
};

// Applies the scenario to `computer` (usually a new one).
std::expected<void, ScenarioError> apply_scenario(SimComputer& computer, std::string_view text);

// A new computer on `clock` set up by the scenario.
std::expected<std::shared_ptr<SimComputer>, ScenarioError> load_scenario(
    std::string_view text, std::shared_ptr<SimClock> clock = steady_sim_clock());
std::expected<std::shared_ptr<SimComputer>, ScenarioError> load_scenario_file(
    const std::string& path, std::shared_ptr<SimClock> clock = steady_sim_clock());

}  // namespace lumaro::platform::sim
