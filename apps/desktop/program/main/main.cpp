// The desktop app `lumaro`: the GTK window toolkit with the web view, the indicator tray and
// notifications, the computer's registry, launcher and network monitor, and the engine started on
// "engine-start"; run_app does the rest.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/cast_machine/machine.h"
#include "lumaro/desktop/app_context.h"
#include "lumaro/desktop/app_icon.h"
#include "lumaro/desktop/app_run.h"
#include "lumaro/desktop/app_window_actions.h"
#include "lumaro/desktop/build_kind.h"
#include "lumaro/desktop/desktop_account.h"
#include "lumaro/desktop/desktop_crash.h"
#include "lumaro/desktop/desktop_usage.h"
#include "lumaro/desktop/engine_launch.h"
#include "lumaro/desktop/engine_services.h"
#include "lumaro/desktop/gtk_desktop_actions.h"
#include "lumaro/desktop/gtk_window_toolkit.h"
#include "lumaro/desktop/main_window.h"
#include "lumaro/desktop/web_view_dispatch.h"
#include "lumaro/engine_platform/user_environment.h"
#include "lumaro/platform/network_monitor_linux.h"
#include "lumaro/platform/registry_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/single_instance_linux.h"
#include "lumaro/platform/tray_linux.h"
#include "lumaro/platform/web_request.h"
#include "lumaro/platform/web_view.h"
#ifdef LUMARO_TEST_HOOK
#include <fmt/format.h>

#include "lumaro/desktop/app_test_hook.h"
#include "lumaro/platform/pointer_input_sim.h"
#endif

namespace {

using namespace lumaro;
using namespace lumaro::desktop;

// A development build's test folder and build-tree setup helper; a release build has neither.
std::optional<std::string> configured_test_folder() {
#if defined(LUMARO_DEVELOPMENT_BUILD) && defined(LUMARO_APP_TEST_FOLDER)
  return std::string(LUMARO_APP_TEST_FOLDER);
#else
  return std::nullopt;
#endif
}

std::optional<std::filesystem::path> built_setup_helper() {
#if defined(LUMARO_DEVELOPMENT_BUILD) && defined(LUMARO_BUILT_SETUP_HELPER)
  return std::filesystem::path(LUMARO_BUILT_SETUP_HELPER);
#else
  return std::nullopt;
#endif
}

// GTK's dialog-size icon stands for the system's large icon.
constexpr int WINDOW_ICON_SIZE = 48;

// The single-instance guard of this process once it is the first start, and where later starts go.
struct Instance {
  std::unique_ptr<platform::single_instance::InstanceGuard> guard;
  std::optional<std::string> error;  // the guard failed: the window toolkit is not built
  std::weak_ptr<DesktopApp> app;     // main thread
};

// True when a running app took `args`; otherwise this start owns the instance from now on, and
// later starts reach the app's main loop.
bool hand_to_running_app(Instance& instance, const std::vector<std::string>& args) {
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  auto claim = platform::single_instance::make_linux_single_instance("lumaro")->claim(
      {args, folder}, [&instance](platform::single_instance::SecondStart start) {
        platform::web_view::post_to_main_loop([&instance, args = std::move(start.args)] {
          if (auto app = instance.app.lock()) app->on_second_instance(args);
        });
      });
  if (!claim) {
    instance.error = claim.error().text();
    return false;
  }
  instance.guard = std::move(claim->guard);
  return !instance.guard;
}

// After the early checks: the computer's capture and encoders for the engine, then the window
// shell.
std::expected<std::unique_ptr<WindowToolkit>, std::string> gtk_window_toolkit(
    const AppContext& context, const std::shared_ptr<CommandServices>& services) {
  cast_machine::start_machine(cast_machine::DesktopChoice::sim_root_first);
  if (auto toolkit = platform::web_view::init_web_view_toolkit(); !toolkit) return std::unexpected(toolkit.error().text());
  auto options = main_window_options(context, web_view_dispatch(services));
  // The page follows the language the shell reports as the computer's, not WebKit's reading of
  // the process locale (which misses LANGUAGE and locales that are not installed).
  if (auto language = engine_platform::host_language_tag()) options.languages = {*language};
  // The tray shows the embedded PNG of the window icon's size as it is.
  auto tray = platform::tray::make_linux_tray_shell("lumaro", app_icon_png(WINDOW_ICON_SIZE));
  return std::make_unique<GtkWindowToolkit>(std::move(options), std::move(tray));
}

#ifdef LUMARO_TEST_HOOK
std::unique_ptr<AppTestHook> test_hook;

// "pointer-input": what the simulated synthetic pointer devices took, one object per record:
// {"type": "touch" | "pen", "id": pointer id, "flags": pointer flags, "x": .., "y": ..} (pixels of
// the virtual desktop).
std::optional<std::string> program_hook_command(std::string_view line) {
  namespace pointer = platform::pointer_input;
  if (line != "pointer-input") return std::nullopt;
  std::string out = "[";
  for (const auto& record : pointer::sim::PointerInputSim::instance().accepted_records()) {
    const bool touch = record.type == pointer::PT_TOUCH;
    const auto& info = touch ? record.touch_info.pointer_info : record.pen_info.pointer_info;
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"type":"{}","id":{},"flags":{},"x":{},"y":{}}})", touch ? "touch" : "pen",
                       info.pointer_id, info.pointer_flags, info.pt_pixel_location.x, info.pt_pixel_location.y);
  }
  return out + "]";
}
#endif

// SIGTERM and SIGINT ask for the same orderly quit as the tray's "quit".
void quit_on_signals(const std::shared_ptr<DesktopApp>& app) {
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<Shell*>(data)->request_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, app->shell.get());
  g_unix_signal_add(SIGINT, on_signal, app->shell.get());
}

}  // namespace

int main(int argc, char** argv) {
  auto registry = platform::registry::sim::file_registry(platform::sim::sim_root_path());
  static const auto notifier = platform::tray::make_linux_notifier("KIVO");

  EngineSystem engine;
  engine.registry = registry;
  engine.network_monitor = platform::network_monitor::linux::make_linux_network_monitor;
  engine.usb_watcher = desktop_usb_watcher();

  AppProgram program;
  program.args.assign(argv + 1, argv + argc);
  program.development = DEVELOPMENT_BUILD;
  program.test_folder = configured_test_folder();
  program.build_context = [] {
    auto context = build_app_context(command_names());
    context.default_window_icon =
        load_default_window_icon(app_icon_images(), WINDOW_ICON_SIZE, WINDOW_ICON_SIZE, base::stderr_line_sink());
    return std::make_shared<const AppContext>(std::move(context));
  };
  static Instance instance;
  program.hand_to_running_app = [](const std::vector<std::string>& args) { return hand_to_running_app(instance, args); };
  program.build_window_toolkit = [](const AppContext& context, const std::shared_ptr<CommandServices>& services)
      -> std::expected<std::unique_ptr<WindowToolkit>, std::string> {
    if (instance.error) return std::unexpected(*instance.error);
    auto windows = gtk_window_toolkit(context, services);
#ifdef LUMARO_TEST_HOOK
    if (windows) {
      auto hook = start_app_test_hook(static_cast<GtkWindowToolkit&>(**windows), test_hook_socket_from_environment(),
                                      program_hook_command);
      if (hook) test_hook = std::move(*hook);
      else std::cerr << "lumaro: test hook: " << hook.error().text() << '\n';
    }
#endif
    return windows;
  };
  program.system.registry = registry;
  program.system.seams.make_account = desktop::account::desktop_account;
  program.system.launcher = platform::elevated_start::linux_elevated_launcher();
  program.system.webview_installed = [] { return web_view_runtime_installed(); };
  program.system.built_setup_helper = built_setup_helper();
  program.system.seams.make_crash = desktop_crash_reporting;
  program.system.seams.make_https_client = [] { return std::make_shared<platform::web_request::DesktopHttpClient>(false); };
  program.system.seams.make_usage = desktop_usage;
  program.system.window_actions = [](WindowToolkit& windows) {
    return std::make_shared<AppWindowActions>(windows, *notifier, gtk_copy_text, gtk_open_target);
  };
  program.system.engine_start = [engine](const std::shared_ptr<DesktopApp>& app) {
    start_engine_thread(app->shell, app->account_start(), engine);
  };
  program.before_loop = [](const std::shared_ptr<DesktopApp>& app, WindowToolkit&) {
    instance.app = app;
    quit_on_signals(app);
  };
  const int code = run_app(std::move(program));
#ifdef LUMARO_TEST_HOOK
  test_hook.reset();
#endif
  instance.guard.reset();
  return code;
}
