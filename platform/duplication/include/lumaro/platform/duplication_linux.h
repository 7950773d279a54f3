// A real Linux desktop as a duplicable output: an X11 screen whose duplication copies the root
// window through MIT-SHM (plain GetImage when shared memory is not offered) and reports the
// cursor's position and image from XFixes, as colour pointer shapes with straight alpha. With the
// DAMAGE extension the server tells what was drawn on: the first acquisition grabs the whole
// region, later ones only its damaged rectangles, and a still screen is not read at all.
//
// The output is a DxgiOutput1 (no DxgiOutput5) for a whole screen (its description names the
// display) or for one monitor: a rectangle of the screen's root window, to which the pointer's
// positions are relative and which shows the pointer while its hot spot is inside. A duplication
// owns its own X connection; its images are made as B8G8R8A8 textures on the device it was made
// for (any device of the graphics layer). Times are on SteadyPerformanceCounter. Acquisition
// polls the pointer and waits for damage: an image is new when part of the region was drawn on
// (without DAMAGE: when its pixels differ from the last one), the pointer when it shows or hides,
// moves while shown, or its cursor serial changed. A lost X server or a root window no
// longer of the size it had when the output was made gives DXGI_ERROR_ACCESS_LOST.
//
// Requires a 24- or 32-bit TrueColor screen with 32 bits per pixel (DXGI_ERROR_UNSUPPORTED
// otherwise) and the XFixes extension.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/platform/duplication.h"

namespace lumaro::platform::duplication::linux {

struct X11Error {
  std::string message;
  std::string text() const { return message; }
};

// The screen `screen` (-1: the display's default) of `display_name` (empty: $DISPLAY).
std::expected<graphics::ComPtr<graphics::DxgiOutput>, X11Error> open_x11_output(std::string_view display_name,
                                                                                int screen = -1);

// One monitor of an X display: `area` (within the root window, not empty) of screen `screen`,
// whose root window is root_width x root_height. `device_name` and `handle` are the output's
// description.
struct X11Monitor {
  int screen = 0;
  std::uint32_t root_width = 0;
  std::uint32_t root_height = 0;
  graphics::Rect area;
  std::string device_name;
  std::uint64_t handle = 0;
};

// An output for `monitor` of `display_name`; the display is first reached when it is duplicated
// (E_INVALIDARG there when the area is empty or leaves the root window).
graphics::ComPtr<graphics::DxgiOutput> make_x11_monitor_output(std::string display_name, const X11Monitor& monitor);

// What a duplication of an X11 output has read from the server so far: image requests and pixels.
struct X11GrabCounts {
  std::uint64_t grabs = 0;
  std::uint64_t pixels = 0;
};

// The counts of `duplication` when it duplicates an X11 output.
std::optional<X11GrabCounts> x11_grab_counts(const DxgiOutputDuplication& duplication);

}  // namespace lumaro::platform::duplication::linux
