// The desktop app `lumaro`: the command line, the window shell with the tray and the main
// window, the engine started on "engine-start", and an orderly quit that stops the engine
// before the event loop ends.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/base/thread.h"
#include "lumaro/cast_machine/machine.h"
#include "lumaro/desktop/app_context.h"
#include "lumaro/desktop/app_setup.h"
#include "lumaro/desktop/app_shell_window.h"
#include "lumaro/desktop/app_start.h"
#include "lumaro/desktop/commands.h"
#include "lumaro/desktop/demo_mode.h"
#include "lumaro/desktop/engine_launch.h"
#include "lumaro/desktop/gtk_desktop_actions.h"
#include "lumaro/desktop/gtk_window_shell.h"
#include "lumaro/desktop/main_window.h"
#include "lumaro/desktop/web_view_dispatch.h"
#include "lumaro/platform/single_instance_linux.h"
#include "lumaro/platform/tray_linux.h"
#include "lumaro/platform/web_view.h"
#ifdef LUMARO_TEST_HOOK
#include "lumaro/desktop/app_test_hook.h"
#endif

namespace {

using namespace lumaro;
using namespace lumaro::desktop;

#ifdef LUMARO_DEVELOPMENT_BUILD
constexpr bool DEVELOPMENT = true;
#else
constexpr bool DEVELOPMENT = false;
#endif

std::optional<std::string> configured_test_folder() {
#ifdef LUMARO_APP_TEST_FOLDER
  return std::string(LUMARO_APP_TEST_FOLDER);
#else
  return std::nullopt;
#endif
}

std::atomic<int> exit_code{0};

// Any thread: ends the event loop with `code`.
void exit_app(int code) {
  platform::post_to_main_loop([code] {
    exit_code = code;
    gtk_main_quit();
  });
}

void show_start_failure(const std::shared_ptr<Shell>& shell, const StartFailure& failure) {
  const std::string line = "app: cannot start: " + failure.text;
  if (shell) {
    shell->log(line);
  } else {
    std::cerr << line << '\n';
  }
  std::cerr << start_failure_message(failure, false) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const auto started_at = std::chrono::steady_clock::now();
  std::vector<std::string> raw(argv + 1, argv + argc);
  auto args = parse_app_args(raw, DEVELOPMENT);
  if (!args) {
    std::cerr << "lumaro: " << text(args.error()) << '\n';
    return 2;
  }
  if (args->probe) {
    std::error_code ec;
    const auto current = std::filesystem::current_path(ec);
    if (ec) {
      std::cerr << "lumaro: no current folder: " << ec.message() << '\n';
      return 2;
    }
    auto probed = probe_test_folder(configured_test_folder(), current);
    if (!probed) {
      std::cerr << "lumaro: " << probed.error() << '\n';
      return 2;
    }
    std::cout << *probed << '\n';
    return 0;
  }
  std::optional<std::string> demo_state;
  if (args->demo_state_file && !args->quit) {
    auto read = read_demo_state(*args->demo_state_file);
    if (!read) {
      std::cerr << "lumaro: " << read.error() << '\n';
      return 2;
    }
    demo_state = std::move(*read);
  }
  // A later start hands its arguments to the running instance's main loop and ends.
  std::function<void(const std::vector<std::string>&)> on_second;  // set once the Shell exists
  std::error_code cwd_error;
  auto instance = platform::make_linux_single_instance("lumaro")->claim(
      {raw, std::filesystem::current_path(cwd_error).string()}, [&on_second](platform::SecondStart start) {
        platform::post_to_main_loop([&on_second, args = std::move(start.args)] {
          if (on_second) on_second(args);
        });
      });
  if (!instance) {
    show_start_failure(nullptr, StartFailure{instance.error().text()});
    return 1;
  }
  if (!instance->first()) return 0;
  // Without a running instance to hand it to, "--quit" has nothing to end.
  if (args->quit) return 0;
  // The desktop the engine's host shows and its encoders.
  cast_machine::start_machine();

  const AppContext context = build_app_context();
  if (auto toolkit = platform::init_web_view_toolkit(); !toolkit) {
    show_start_failure(nullptr, StartFailure{toolkit.error().text()});
    return 1;
  }

  std::optional<std::filesystem::path> base;
  if (demo_state) {
    base = std::filesystem::temp_directory_path() / "LumaroAppDemo";
  } else if (auto test_folder = configured_test_folder()) {
    base = std::filesystem::absolute(*test_folder);
  }
  const auto folders = app_folders(base);
  if (!folders) {
    show_start_failure(nullptr, StartFailure{"there is no folder for the app's files (LOCALAPPDATA or HOME is not set)"});
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(folders->logs, ec);
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    show_start_failure(nullptr, StartFailure{"the app's own path is unknown: " + ec.message()});
    return 1;
  }

  // The Shell's commands reach the web view through the window shell made after it.
  std::shared_ptr<Shell> shell;
  std::unique_ptr<GtkWindowShell> windows;
  auto services = std::make_shared<CommandServices>();
  auto dispatch = web_view_dispatch(services);
  windows = std::make_unique<GtkWindowShell>(main_window_options(context, dispatch),
                                             platform::make_linux_tray_shell("lumaro"));
  auto notifier = platform::make_linux_notifier("KIVO");
#ifdef LUMARO_TEST_HOOK
  auto test_hook = start_app_test_hook(*windows, test_hook_socket_from_environment());
  if (!test_hook) std::cerr << "lumaro: test hook: " << test_hook.error().text() << '\n';
#endif

  ShellConfig config;
  config.folders = *folders;
  config.exe_path = exe;
  config.demo = demo_state.has_value();
  config.started_at = started_at;
  auto quit_hook = std::make_shared<std::function<void()>>();
  config.request_quit = [quit_hook] {
    if (*quit_hook) (*quit_hook)();
  };
  shell = std::make_shared<Shell>(std::move(config));
  std::weak_ptr<Shell> weak = shell;
  GtkWindowShell& window_shell = *windows;
  *quit_hook = quit_request(weak, window_shell, exit_app);
  shell->set_window(std::make_shared<AppShellWindow>(window_shell, *notifier, gtk_copy_text, gtk_open_target));
  services->shell = shell;
  services->share_usage_data = unconfigured_usage_switches(shell, false);
  on_second = [shell, &window_shell](const std::vector<std::string>& second) {
    on_second_instance(shell, window_shell, second, exit_app);
  };

  if (!args->ignored.empty()) shell->log(ignored_arguments_line(args->ignored));
  if (auto tray = add_app_tray(shell, window_shell.tray()); !tray) {
    show_start_failure(shell, tray.error());
    return 1;
  }
  if (auto window = add_main_window(window_shell, args->background); !window) {
    show_start_failure(shell, window.error());
    return 1;
  }

  if (demo_state) {
    start_demo_mode(*shell, std::move(*demo_state));
  } else {
    auto thread = base::start_thread("engine-start", [shell] { start_engine_thread(shell); });
    if (!thread) {
      const std::string text = "cannot start the engine's thread: " + thread.error().text();
      fail_engine_start(*shell, "app: " + text, text);
    } else {
      thread->detach();
    }
  }

  // SIGTERM and SIGINT ask for the same orderly quit as the tray's "quit".
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<Shell*>(data)->request_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, shell.get());
  g_unix_signal_add(SIGINT, on_signal, shell.get());

  gtk_main();
  const int code = exit_code.load();
  return code >= 0 && code < 256 ? code : 1;
}
