// The cursor facility: where the mouse cursor is on the virtual desktop and whether it is shown
// (GetCursorInfo).
//
// A CursorReader is safe to use from one thread at a time. Failures are Win32 error numbers.
//
// Implementations: lm_cursor_sim (the simulated computer's pointer; an injected
// "GetCursorInfo" fault fails the call), lm_cursor_linux (the X11 pointer, always shown).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lumaro::platform::cursor {

inline constexpr std::uint32_t CURSOR_SHOWING = 0x1;
inline constexpr std::uint32_t CURSOR_SUPPRESSED = 0x2;

struct CursorInfo {
  std::uint32_t flags = 0;   // CURSOR_SHOWING, CURSOR_SUPPRESSED
  std::uint64_t cursor = 0;  // the cursor's handle (0: none)
  std::int32_t x = 0;        // hot spot on the virtual desktop
  std::int32_t y = 0;
};

class CursorReader {
 public:
  virtual ~CursorReader() = default;
  virtual std::expected<CursorInfo, std::uint32_t> get_cursor_info() = 0;
};

}  // namespace lumaro::platform::cursor
