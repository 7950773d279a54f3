// A real Linux desktop as a duplicable output: an X11 screen whose duplication copies the root
// window through MIT-SHM (plain GetImage when shared memory is not offered) and reports the
// cursor's position and image from XFixes, as colour pointer shapes with straight alpha.
//
// The output is a DxgiOutput1 (no DxgiOutput5): its description names the display, its desktop
// rectangle is the screen. A duplication owns its own X connection; its images are made as
// B8G8R8A8 textures on the device it was made for (any device of the graphics layer). Times are
// on SteadyPerformanceCounter. Acquisition polls: an image is new when its pixels differ from the
// last one, the pointer when its position or cursor serial changed. A lost X server or a changed
// screen size gives DXGI_ERROR_ACCESS_LOST.
//
// Requires a 24- or 32-bit TrueColor screen with 32 bits per pixel (DXGI_ERROR_UNSUPPORTED
// otherwise) and the XFixes extension.
#pragma once

#include <expected>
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

}  // namespace lumaro::platform::duplication::linux
