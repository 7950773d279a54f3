// The monitors of the desktop with the adapters that drive them, and the session's Direct3D 11
// device on one adapter.
//
// MonitorOutput holds one reference to its adapter and one to its output; copies share them.
// GraphicsDevice owns a device and its immediate context; multithread protection is on, so the
// session's threads may share the context. Both functions keep no state and may run on any
// thread; errors are plain texts ("{call} failed: {system message} (0x{code})").
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "lumaro/base/error.h"
#include "lumaro/platform/graphics.h"

namespace lumaro::capture {

struct MonitorOutput {
  std::string name;                 // the output's GDI device name
  std::string adapter_description;  // the adapter's description
  std::uint64_t index = 0;          // position in the list, counted over all adapters
  std::uint32_t width = 0;          // |right - left| of the desktop rectangle
  std::uint32_t height = 0;         // |bottom - top|
  std::int32_t left = 0;            // top-left on the virtual desktop
  std::int32_t top = 0;
  platform::graphics::ComPtr<platform::graphics::DxgiAdapter1> adapter;
  platform::graphics::ComPtr<platform::graphics::DxgiOutput> output;
  platform::win32::Luid adapter_luid;
};

struct GraphicsDevice {
  platform::graphics::ComPtr<platform::graphics::D3dDevice> device;
  platform::graphics::ComPtr<platform::graphics::D3dDeviceContext> context;
};

// The monitors attached to the desktop, adapters in enumeration order and each adapter's outputs
// in order. Any failure discards what was gathered.
std::expected<std::vector<MonitorOutput>, base::TextError> enum_adapters_outputs();

// A device with BGRA and video support at feature level 11_1 or 11_0 on `adapter`.
std::expected<GraphicsDevice, base::TextError> create_d3d_device(
    const platform::graphics::ComPtr<platform::graphics::DxgiAdapter1>& adapter);

// A fixed-size UTF-16 field up to its first NUL (all of it when it has none), with every invalid
// unit replaced by U+FFFD.
std::string utf16_field_to_utf8(std::span<const char16_t> field);

}  // namespace lumaro::capture
