// The desktop of this Linux computer as the graphics layer's adapters and outputs, and the one
// choice of which desktop a program shows.
//
// An X server's desktop is one adapter, "X server {display}", whose outputs are the server's
// monitors: the RandR monitors (RandR 1.5), else the active CRTCs, else the whole root window;
// each is clipped to the root window and named \\.\DISPLAY1, \\.\DISPLAY2 ... in the server's
// order, with its rectangle of the root window as its desktop rectangle. The list is read when a
// factory is made. The adapter's devices are simulated devices (textures in memory, the same as
// the simulated computer's, so the video processor and the encoders take its images as they are),
// on a simulated adapter of the same description and a LUID that stays the same for the display
// within the process. Duplicating an output copies its rectangle of the root window
// (lm_duplication_linux: MIT-SHM, the pointer from XFixes).
//
// desktop_backend() is the choice a program makes once at start: the X server that DISPLAY names
// when it answers, else the simulated computer (SimComputer::current()). use_desktop_backend
// makes create_dxgi_factory1 follow the choice, and with it the capture's monitor list, its
// devices (d3d11_create_device) and the encoders' adapters. Every function is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumaro/platform/graphics.h"

namespace lumaro::platform::graphics::linux {

enum class DesktopKind : std::uint8_t { XServer, SimulatedComputer };

struct DesktopBackend {
  DesktopKind kind = DesktopKind::SimulatedComputer;
  std::string display;  // the X display (XServer only)
  std::string text;     // which desktop applies and why, for the program's log
};

// The desktop for DISPLAY's value `display` (null or empty: not set): the X server when it
// accepts a connection, else the simulated computer.
DesktopBackend choose_desktop_backend(const char* display);
// choose_desktop_backend with this process's DISPLAY.
DesktopBackend desktop_backend();
// Makes create_dxgi_factory1 list `backend`'s adapters from now on.
void use_desktop_backend(const DesktopBackend& backend);

// A factory with the one adapter of the X server `display`; DXGI_ERROR_NOT_CURRENTLY_AVAILABLE
// when the server does not answer, DXGI_ERROR_UNSUPPORTED when it has no usable screen.
ComResult<DxgiFactory1> create_x11_factory(std::string_view display);

}  // namespace lumaro::platform::graphics::linux
