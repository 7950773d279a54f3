// Synthetic touch and pen devices on an X server: the server's one core pointer, moved and
// clicked through the XTEST extension at the records' pixel locations (root window coordinates,
// which are the desktop coordinates of the X server's monitors in graphics_linux.h).
//
// What a record does:
// - touch: a contact going down moves the pointer to it and presses button 1; its moves move the
//   pointer; its up moves the pointer to it and releases the button; a cancel releases it where
//   the pointer is.
// - pen: a down, a move in contact and an up do the same as touch; a hover moves the pointer
//   only, a leave does nothing (either first releases the button if the pen still holds it).
// The first contact to go down, touch or pen, holds the pointer until it is lifted or its device
// is destroyed (which releases the button): meanwhile every other contact's records and a pen's
// hover are dropped, and a contact that went down while another held the pointer stays dropped
// until it is lifted. X has no place for the rest, so contact areas, pressure, tilt, rotation,
// the barrel, eraser and inverted states, the primary and confidence flags and the feedback mode
// are taken and not carried.
//
// The layer checks what creation takes (valid_device_request) and that every frame fits its
// device (frame_fits_device); anything else is ERROR_INVALID_PARAMETER, a 0, destroyed or
// unknown handle ERROR_INVALID_HANDLE. It connects to the display when a device is made and no
// working connection is open: a server that does not answer fails creation with
// ERROR_DEVICE_NOT_CONNECTED, one without XTEST with ERROR_NOT_SUPPORTED; an injection on a lost
// connection fails with ERROR_DEVICE_NOT_CONNECTED. Every injection is done by the server when
// the call returns. Thread-safe: one mutex over the connection and the devices.
#pragma once

#include <memory>
#include <string_view>

#include "lumaro/platform/pointer_input.h"

namespace lumaro::platform::pointer_input::linux {

// The devices of the X server `display` (empty: $DISPLAY). Opens nothing yet.
std::shared_ptr<PointerInputApi> x11_pointer_input(std::string_view display);

}  // namespace lumaro::platform::pointer_input::linux
