// The X11 pointer as a CursorReader: the pointer's position on the root window of the screen;
// X11 has no hidden state that clients can read, so the cursor always counts as shown. A lost X
// connection fails with ERROR_INVALID_HANDLE (6).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lumaro/platform/cursor.h"

namespace lumaro::platform::cursor::linux {

// `display_name` empty: $DISPLAY. The error is a sentence naming the display.
std::expected<std::shared_ptr<CursorReader>, std::string> open_x11_cursor_reader(std::string_view display_name);

}  // namespace lumaro::platform::cursor::linux
