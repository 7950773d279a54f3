// The life of the `lumaro` process from its arguments to its exit code: the early checks, the
// app context built on its own 8 MiB thread, the window toolkit, the setup hook and the event loop.
//
// Exit codes: 0 for the probe, a "--quit" that found no running app and a completed quit; 1 when
// the window toolkit cannot be built, the setup fails or the loop ends with a code of 256 or more;
// 2 for argument errors, an unreadable demo file and a probe without a test folder; 101 when
// building the app context throws. Every other code is the event loop's.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/desktop/app_context.h"
#include "lumaro/desktop/desktop_app.h"

namespace lumaro::desktop {

inline constexpr std::size_t APP_CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// Runs `build` on a new thread with an 8 MiB stack and waits for it; the error's text when it
// threw. A thread that cannot be made is fatal ("unable to create thread with 8MiB stack").
[[nodiscard]] std::expected<std::shared_ptr<const AppContext>, std::string> build_on_big_stack(
    const std::function<std::shared_ptr<const AppContext>()>& build);

struct AppProgram {
  std::vector<std::string> args;  // without the program path
  bool development = false;
  std::optional<std::string> test_folder;  // configured through LM_APP_DATA_DIR when the build was made
  std::function<std::shared_ptr<const AppContext>()> build_context;
  // The window toolkit for the context, its windows dispatching to the commands; the error's text.
  std::function<std::expected<std::unique_ptr<WindowToolkit>, std::string>(
      const AppContext& context, const std::shared_ptr<CommandServices>& services)>
      build_window_toolkit;
  // Gives the arguments to an app that already runs; true when one took them (this start ends
  // with 0). Empty: there is never one.
  std::function<bool(const std::vector<std::string>& args)> hand_to_running_app;
  // After the setup, before the loop: what the program adds (second starts, signals).
  std::function<void(const std::shared_ptr<DesktopApp>& app, WindowToolkit& windows)> before_loop;
  AppSystem system;
  std::ostream* out = nullptr;  // none: standard output
  std::ostream* err = nullptr;  // none: standard error
};

int run_app(AppProgram program);

}  // namespace lumaro::desktop
