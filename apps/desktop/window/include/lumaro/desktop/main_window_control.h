// The main window ("main", the page index.html, "KIVO", 1040 x 700, at least 860 x 600): made
// once, then shown, brought forward and hidden through the window toolkit. Only creation reports
// a failure; the others ignore the shell's failures and go on with their next step.
#pragma once

#include <expected>

#include "lumaro/desktop/window_toolkit.h"

namespace lumaro::desktop {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

WindowSpec main_window_spec(bool visible);
[[nodiscard]] std::expected<void, WindowToolkitError> create_main_window(WindowToolkit& shell, bool visible);
// Un-minimises, shows and focuses the main window, in this order; nothing without one.
void bring_main_window_forward(WindowToolkit& shell);
// bring_main_window_forward, then the event "lm-shown" with an empty payload.
void show_main_window(WindowToolkit& shell);
void hide_main_window(WindowToolkit& shell);

}  // namespace lumaro::desktop
