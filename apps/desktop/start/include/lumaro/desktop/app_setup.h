// The setup steps that put the tray and the main window up, and the body of the thread "quit".
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "lumaro/desktop/app_start.h"
#include "lumaro/desktop/shell.h"
#include "lumaro/desktop/window_toolkit.h"

namespace lumaro::desktop {

inline constexpr std::chrono::seconds QUIT_ENGINE_WAIT{30};

// The tray from the Shell's words, its actions going to Shell::on_tray_menu, handed to the
// Shell; "cannot add the tray icon: <error>" on failure. The tray keeps only a weak reference
// to the Shell.
[[nodiscard]] std::expected<void, StartFailure> add_app_tray(const std::shared_ptr<Shell>& shell,
                                                             platform::tray::TrayShell& tray);

// The main window, visible unless `background`; "cannot create the window: <error>".
[[nodiscard]] std::expected<void, StartFailure> add_main_window(WindowToolkit& windows, bool background);

// Takes the engine (waiting up to `wait` while the slot is empty), stops it, then asks for
// exit code 0 through `exit`.
void quit_thread(Shell& shell, const std::function<void(int code)>& exit,
                 std::chrono::nanoseconds wait = QUIT_ENGINE_WAIT);

// What ShellConfig::request_quit does for the app (the Shell has already set its flag): logs
// "app: quit requested", hides the main window and runs quit_thread on the detached thread
// "quit"; asks for exit code 0 at once when that thread cannot start.
std::function<void()> quit_request(std::weak_ptr<Shell> shell, WindowToolkit& windows,
                                   std::function<void(int code)> exit,
                                   std::chrono::nanoseconds wait = QUIT_ENGINE_WAIT);

// A second start's arguments in the first instance: "--quit" quits (the Shell's quit, or exit
// code 0 before there is a Shell), "--background" does nothing, anything else shows the main
// window and sends "lm-shown".
void on_second_instance(const std::shared_ptr<Shell>& shell, WindowToolkit& windows,
                        const std::vector<std::string>& args, const std::function<void(int code)>& exit);

}  // namespace lumaro::desktop
