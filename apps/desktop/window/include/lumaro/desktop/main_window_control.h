// The main window ("main", the page index.html, "KIVO", 1040 x 700, at least 860 x 600): made
// once, then shown, brought forward and hidden through the window shell. Only creation reports
// a failure; the others ignore the shell's failures and go on with their next step.
#pragma once

#include <expected>

#include "lumaro/desktop/window_shell.h"

namespace lumaro::desktop {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

WindowSpec main_window_spec(bool visible);
[[nodiscard]] std::expected<void, WindowShellError> create_main_window(WindowShell& shell, bool visible);
// Un-minimises, shows and focuses the main window, in this order; nothing without one.
void bring_main_window_forward(WindowShell& shell);
// bring_main_window_forward, then the event "lm-shown" with an empty payload.
void show_main_window(WindowShell& shell);
void hide_main_window(WindowShell& shell);

}  // namespace lumaro::desktop
