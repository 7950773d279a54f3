/*
 * Creates, shows and hides the one window known by MAIN_WINDOW_LABEL. Showing and hiding ignore
 * toolkit failures, while creation reports them.
 */
#include "lumaro/desktop/main_window_control.h"

namespace lumaro::desktop {

WindowSpec main_window_spec(bool visible) {
  WindowSpec spec;
  spec.label = std::string(MAIN_WINDOW_LABEL);
  spec.page = "/index.html";
  spec.title = "KIVO";
  spec.width = 1040;
  spec.height = 700;
  spec.min_width = 860;
  spec.min_height = 600;
  spec.visible = visible;
  return spec;
}

std::expected<void, WindowToolkitError> create_main_window(WindowToolkit& shell, bool visible) {
  return shell.create_window(main_window_spec(visible));
}

// Without a main window this does nothing; it does not create one.
void bring_main_window_forward(WindowToolkit& shell) {
  if (!shell.has_window(MAIN_WINDOW_LABEL)) return;
  // Each step is tried whatever the one before it did.
  (void)shell.unminimize(MAIN_WINDOW_LABEL);
  (void)shell.show(MAIN_WINDOW_LABEL);
  (void)shell.focus(MAIN_WINDOW_LABEL);
}

// The event goes out even when there is no window or a step failed, because
// bring_main_window_forward reports nothing back.
void show_main_window(WindowToolkit& shell) {
  bring_main_window_forward(shell);
  (void)shell.emit("lm-shown", "null");
}

void hide_main_window(WindowToolkit& shell) {
  if (!shell.has_window(MAIN_WINDOW_LABEL)) return;
  (void)shell.hide(MAIN_WINDOW_LABEL);
}

}  // namespace lumaro::desktop
