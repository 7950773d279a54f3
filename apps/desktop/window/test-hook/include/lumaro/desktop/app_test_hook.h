// The test hook of the app's development builds over the GTK window toolkit: the main window's
// web view is the page, and the shell's events are recorded from the hook's start on.
#pragma once

#include "lumaro/desktop/gtk_window_toolkit.h"
#include "lumaro/desktop/test_hook.h"

namespace lumaro::desktop {

class AppTestHook {
 public:
  virtual ~AppTestHook() = default;
};

// The program's own hook commands: the JSON value a command line answers, or nothing for a line
// it does not know. Called on the hook's thread.
using ProgramHookCommands = std::function<std::optional<std::string>(std::string_view line)>;

// Main thread, with `windows` outliving the hook. Nothing when `socket_path` is empty (the
// variable LUMARO_TEST_HOOK_SOCKET unset), else the hook serving at that path; `program`'s
// commands come before the hook's own.
[[nodiscard]] std::expected<std::unique_ptr<AppTestHook>, TestHookError> start_app_test_hook(
    GtkWindowToolkit& windows, const std::string& socket_path, ProgramHookCommands program = {});

// The socket path that LUMARO_TEST_HOOK_SOCKET names, or empty.
std::string test_hook_socket_from_environment();

}  // namespace lumaro::desktop
